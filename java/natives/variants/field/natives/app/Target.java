package natives.app;

/** Target with one field more (and no other change): a schema change the VM refuses. */
public class Target {
    public static int added;

    public static int value() {
        return 2;
    }
}
