package natives.app;

/** Target with a nested class: a NestMembers attribute (class files of Java 11 and later). */
public class Target {
    public static int value() {
        return 2;
    }

    static final class Inner {
    }
}
