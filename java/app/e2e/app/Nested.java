package e2e.app;

public final class Nested {
    private Nested() {
    }

    public static String text() {
        return "nested original";
    }
}
