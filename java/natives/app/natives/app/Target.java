package natives.app;

/** The class the scenarios retransform and redefine; its variants return 2. */
public class Target {
    public static int value() {
        return 1;
    }
}
