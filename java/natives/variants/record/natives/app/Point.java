package natives.app;

/** A record to reload (class files of Java 16 and later), defined from its bytes. */
public record Point(int x) {
    public static int value() {
        return 1;
    }
}
