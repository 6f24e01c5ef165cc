package natives.app;

/** Target made sealed: a PermittedSubclasses attribute (class files of Java 17 and later). */
public sealed class Target permits TargetSub {
    public static int value() {
        return 2;
    }
}
