package natives.app;

/** A second class to reload: redefined from inside transform, retransformed concurrently. */
public class Other {
    public static int value() {
        return 1;
    }
}
