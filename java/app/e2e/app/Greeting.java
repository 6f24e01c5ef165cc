package e2e.app;

/** Loaded on demand by "greet"; tests swap its class file during the load. */
public final class Greeting {
    private Greeting() {
    }

    public static String text() {
        return "original";
    }
}
