package e2e.app;

/** Compiled apart from the app: the class file a test hands to transform. */
public final class Greeting {
    private Greeting() {
    }

    public static String text() {
        return "replaced";
    }
}
