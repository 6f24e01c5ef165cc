package natives.app;

/** The one subclass the sealed Target permits. */
public final class TargetSub extends Target {
}
