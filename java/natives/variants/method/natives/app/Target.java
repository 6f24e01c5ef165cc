package natives.app;

/** Target with one method more: a change the VM refuses to redefine. */
public class Target {
    public static int value() {
        return 2;
    }

    public static int added() {
        return 3;
    }
}
