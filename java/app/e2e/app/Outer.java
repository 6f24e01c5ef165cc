package e2e.app;

/** Loaded first by "nested"; the Java side loads Nested while transforming it. */
public final class Outer {
    private Outer() {
    }

    public static String text() {
        return "outer original";
    }
}
