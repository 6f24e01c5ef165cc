package natives.app;

/** Target with a new method body only: a change every VM can redefine. */
public class Target {
    public static int value() {
        return 2;
    }
}
