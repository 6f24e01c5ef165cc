package natives.app;

/** Point with one record component more: its Record attribute changes. */
public record Point(int x, int y) {
    public static int value() {
        return 2;
    }
}
