package natives.app;

/**
 * Native methods as a bytecode tool leaves them after wrapping: the native
 * method carries a prefix, and a Java method with the plain name (the
 * wrapper) stands in for it. The scenario library implements only the plain
 * names, so a prefixed method resolves only while the VM knows its prefix.
 */
final class Wrapped {
    private Wrapped() {
    }

    static native int wrapped_answer();

    static native int _qz$jni$answer();

    static native int wrapped_second();

    static native int other_second();

    static int answer() {
        return wrapped_answer();
    }

    static int second() {
        return other_second();
    }
}
