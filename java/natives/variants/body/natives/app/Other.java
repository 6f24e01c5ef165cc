package natives.app;

/** Other with a new method body only. */
public class Other {
    public static int value() {
        return 2;
    }
}
