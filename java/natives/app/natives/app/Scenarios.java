package natives.app;

import com.tovalinex.reload.jvmti.MinimalInstrumentation;
import java.io.ByteArrayOutputStream;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.instrument.ClassDefinition;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The native method scenarios, one per run: main takes the scenario's name
 * and prints "key=value" lines for the test to compare. Class files of the
 * Target and Other variants come from the folders named by the properties
 * natives.body, natives.method and natives.field; the prefix scenario loads
 * the library named by natives.library.
 */
public final class Scenarios {
    private static final String TARGET = "natives/app/Target";
    private static final String OTHER = "natives/app/Other";
    private static final String POINT = "natives/app/Point";
    private static final String LOADED = "natives.app.Loaded";

    private Scenarios() {
    }

    public static void main(String[] args) throws Exception {
        String scenario = args[0];
        if (scenario.equals("loaded")) {
            loaded();
        } else if (scenario.equals("prefix")) {
            prefix();
        } else if (scenario.equals("retransform")) {
            retransform();
        } else if (scenario.equals("retransform-after-load-rewrite")) {
            retransformAfterLoadRewrite();
        } else if (scenario.equals("retransform-errors")) {
            retransformErrors();
        } else if (scenario.equals("redefine")) {
            redefine();
        } else if (scenario.equals("nested")) {
            nested();
        } else if (scenario.equals("many")) {
            many();
        } else if (scenario.equals("concurrent")) {
            concurrent();
        } else {
            throw new IllegalArgumentException("no scenario " + scenario);
        }
    }

    // ---- getAllLoadedClassesImpl

    private static void loaded() {
        print("value", Target.value());
        Class<?>[] all = MinimalInstrumentation.getAllLoadedClassesImpl();
        print("type", all.getClass().getName());
        print("many", all.length > 100);
        int nulls = 0;
        for (Class<?> c : all) {
            nulls += c == null ? 1 : 0;
        }
        print("nulls", nulls);
        print("scenarios", contains(all, Scenarios.class));
        print("target", contains(all, Target.class));
        print("object", contains(all, Object.class));
        print("intArray", contains(all, int[].class));
        // JVMTI leaves primitive classes out.
        print("int", contains(all, int.class));
        // By name: a class literal would load it.
        boolean other = false;
        for (Class<?> c : all) {
            other |= c.getName().equals("natives.app.Other");
        }
        print("notYetLoaded", other);
        print("again", MinimalInstrumentation.getAllLoadedClassesImpl().length > 100);
    }

    // ---- setNativeMethodPrefixImpl

    private static void prefix() {
        System.load(System.getProperty("natives.library"));
        print("unset", result(new Call() {
            public Object call() {
                return Wrapped.wrapped_answer();
            }
        }));
        MinimalInstrumentation.setNativeMethodPrefixImpl(null);
        print("nullPrefix", "returned");
        MinimalInstrumentation.setNativeMethodPrefixImpl("_qz$jni$");
        print("tamsel", result(new Call() {
            public Object call() {
                return Wrapped._qz$jni$answer();
            }
        }));
        MinimalInstrumentation.setNativeMethodPrefixImpl("wrapped_");
        print("wrapped", result(new Call() {
            public Object call() {
                return Wrapped.answer();
            }
        }));
        MinimalInstrumentation.setNativeMethodPrefixImpl("other_");
        print("other", result(new Call() {
            public Object call() {
                return Wrapped.second();
            }
        }));
        // The new prefix replaced the old one: a method wrapped with the old
        // one and not bound yet no longer resolves...
        print("replaced", result(new Call() {
            public Object call() {
                return Wrapped.wrapped_second();
            }
        }));
        // ...while one bound earlier stays bound.
        print("bound", result(new Call() {
            public Object call() {
                return Wrapped.wrapped_answer();
            }
        }));
    }

    // ---- retransformClassesImpl

    private static void retransform() throws IOException {
        byte[] body = variant("natives.body", TARGET);
        Observer observer = new Observer();
        MinimalInstrumentation.setHook(observer);
        print("before", Target.value());

        String[] labels = {"identity", "copy", "changed", "restored"};
        for (String label : labels) {
            observer.result = label.equals("changed") ? body : null;
            observer.copy = label.equals("copy");
            print(label, outcome(retransformCall(Target.class)));
            print(label + "Value", Target.value());
            print(label + "Seen", observer.take(TARGET));
        }
        print("wrongCalls", observer.wrongCalls.get());
    }

    /**
     * transform rewrites Target as it first loads; a retransformation then
     * hands transform the class file with that rewrite in it, not the one
     * read from the class path.
     */
    private static void retransformAfterLoadRewrite() throws IOException {
        final byte[] original = resource(TARGET);
        final byte[] body = variant("natives.body", TARGET);
        final byte[][] given = new byte[1][];
        Observer observer = new Observer() {
            @Override
            public byte[] transform(ClassLoader loader, String name, Class<?> classBeingRedefined,
                                    byte[] classFile) {
                if (classBeingRedefined == null) {
                    return name.equals(TARGET) ? body : null;
                }
                if (name.equals(TARGET)) {
                    given[0] = classFile.clone();
                }
                return super.transform(loader, name, classBeingRedefined, classFile);
            }
        };
        MinimalInstrumentation.setHook(observer);
        print("loadedValue", Target.value());
        print("retransform", outcome(retransformCall(Target.class)));
        String seen = given[0] == null ? "nothing"
                : Arrays.equals(given[0], body) ? "the rewrite"
                : Arrays.equals(given[0], original) ? "the class path's class file"
                : "other bytes";
        print("retransformGot", seen);
        print("retransformedValue", Target.value());
        print("wrongCalls", observer.wrongCalls.get());
    }

    private static void retransformErrors() throws Exception {
        byte[] original = resource(TARGET);
        Observer observer = new Observer();
        MinimalInstrumentation.setHook(observer);
        print("before", Target.value());
        observer.result = variant("natives.method", TARGET);
        print("methodAdded", outcome(retransformCall(Target.class)));
        print("methodAddedValue", Target.value());
        print("methodAddedSeen", observer.take(TARGET));
        // Each refused class file as transform's answer; the class stays as it was.
        for (Refusal refusal : refusals(original)) {
            observer.resultName = refusal.internalName;
            observer.result = refusal.classFile;
            print(refusal.key, outcome(retransformCall(refusal.target)));
            print(refusal.key + "Value", valueOf(refusal.target));
        }
        observer.resultName = TARGET;
        observer.result = null;
        observer.take(TARGET);
        print("array", outcome(retransformCall(int[].class)));
        print("primitive", outcome(retransformCall(int.class)));
        print("nullArray", outcome(retransformCall((Class<?>[]) null)));
        print("empty", outcome(retransformCall(new Class<?>[0])));
        print("nullElement", outcome(retransformCall(Target.class, null)));
        print("nullElementSeen", observer.take(TARGET));
        print("wrongCalls", observer.wrongCalls.get());
    }

    /** A class and a class file of it that the VM refuses to reload. */
    static final class Refusal {
        final String key;
        final Class<?> target;
        final String internalName;
        final byte[] classFile;

        Refusal(String key, Class<?> target, byte[] classFile) {
            this.key = key;
            this.target = target;
            this.internalName = target.getName().replace('.', '/');
            this.classFile = classFile;
        }
    }

    /**
     * The refused changes both reloading natives are tried with, in order:
     * a field added, bytes cut short, the class file of another class, and
     * where the JVM has them, NestMembers (11), Record (16) and
     * PermittedSubclasses (17) changed. `original` is Target's own class file.
     */
    static List<Refusal> refusals(byte[] original) throws Exception {
        List<Refusal> list = new ArrayList<Refusal>();
        list.add(new Refusal("addsField", Target.class, variant("natives.field", TARGET)));
        list.add(new Refusal("truncated", Target.class, Arrays.copyOf(original, 20)));
        list.add(new Refusal("otherName", Target.class, resource(OTHER)));
        int feature = featureVersion();
        if (feature >= 11) {
            list.add(new Refusal("nestMembers", Target.class, variant("natives.nest", TARGET)));
        }
        if (feature >= 16) {
            Class<?> point = new ByteLoader().define("natives.app.Point",
                    variant("natives.record", POINT));
            list.add(new Refusal("record", point, variant("natives.recordChanged", POINT)));
        }
        if (feature >= 17) {
            list.add(new Refusal("permittedSubclasses", Target.class,
                    variant("natives.sealed", TARGET)));
        }
        return list;
    }

    /** The running JVM's feature version: 8 for "1.8", 17 for "17". */
    static int featureVersion() {
        String version = System.getProperty("java.specification.version");
        return version.startsWith("1.") ? Integer.parseInt(version.substring(2))
                : Integer.parseInt(version);
    }

    /** What the class's static value() returns: 1 until a reload takes effect. */
    static Object valueOf(Class<?> c) throws Exception {
        return c.getMethod("value").invoke(null);
    }

    // ---- redefineClassesImpl

    private static void redefine() throws Exception {
        byte[] original = resource(TARGET);
        byte[] body = variant("natives.body", TARGET);
        Observer observer = new Observer();
        MinimalInstrumentation.setHook(observer);
        print("before", Target.value());

        print("newBytes", outcome(redefineCall(Target.class, body)));
        print("newBytesValue", Target.value());
        print("newBytesSeen", observer.take(TARGET));

        // What transform returns is what the VM defines, not the bytes given.
        observer.result = body;
        print("hooked", outcome(redefineCall(Target.class, original)));
        print("hookedValue", Target.value());
        observer.result = null;
        print("restored", outcome(redefineCall(Target.class, original)));
        print("restoredValue", Target.value());
        observer.take(TARGET);

        print("emptyBytes", outcome(redefineCall(Target.class, new byte[0])));
        print("addsMethod", outcome(redefineCall(Target.class, variant("natives.method", TARGET))));
        print("addsMethodValue", Target.value());
        for (Refusal refusal : refusals(original)) {
            print(refusal.key, outcome(redefineCall(refusal.target, refusal.classFile)));
            print(refusal.key + "Value", valueOf(refusal.target));
        }
        print("unmodifiable", outcome(redefineCall(int[].class, original)));
        print("value", Target.value());
        observer.take(TARGET);

        print("nullArray", outcome(redefineCall((ClassDefinition[]) null)));
        print("empty", outcome(redefineCall(new ClassDefinition[0])));
        print("nullElement", outcome(redefineCall(new ClassDefinition[] {null})));
        print("nullLater", outcome(redefineCall(new ClassDefinition[] {
            new ClassDefinition(Target.class, variant("natives.body", TARGET)), null})));
        print("nullLaterValue", Target.value());
        print("wrongCalls", observer.wrongCalls.get());
    }

    private static void nested() throws IOException {
        final byte[] otherBody = variant("natives.body", OTHER);
        print("otherBefore", Other.value());
        final String[] nestedOutcome = {"not run"};
        Observer observer = new Observer() {
            @Override
            byte[] redefining(String name, byte[] classFile) {
                if (name.equals(TARGET)) {
                    nestedOutcome[0] = outcome(redefineCall(Other.class, otherBody));
                }
                return null;
            }
        };
        MinimalInstrumentation.setHook(observer);
        print("outer", outcome(retransformCall(Target.class)));
        print("nested", nestedOutcome[0]);
        print("targetSeen", observer.take(TARGET));
        // The nested redefinition took effect without passing through transform.
        print("otherSeen", observer.take(OTHER));
        print("otherAfter", Other.value());
        print("wrongCalls", observer.wrongCalls.get());
    }

    // ---- many classes in one call, and calls on several threads

    private static void many() throws IOException {
        byte[] loaded = resource("natives/app/Loaded");
        Observer observer = new Observer();
        MinimalInstrumentation.setHook(observer);
        int count = 60;
        Class<?>[] classes = new Class<?>[count];
        ClassDefinition[] definitions = new ClassDefinition[count];
        for (int i = 0; i < count; i++) {
            classes[i] = new ByteLoader().define(LOADED, loaded);
            definitions[i] = new ClassDefinition(classes[i], loaded);
        }
        print("retransform", outcome(retransformCall(classes)));
        print("retransformSeen", observer.take("natives/app/Loaded"));
        print("redefine", outcome(redefineCall(definitions)));
        print("redefineSeen", observer.take("natives/app/Loaded"));
        print("wrongCalls", observer.wrongCalls.get());
    }

    private static void concurrent() throws Exception {
        final byte[] loaded = resource("natives/app/Loaded");
        final Observer observer = new Observer();
        observer.copy = true;
        MinimalInstrumentation.setHook(observer);
        print("target", Target.value());
        print("other", Other.value());

        final int rounds = 40;
        final CountDownLatch start = new CountDownLatch(1);
        final AtomicInteger failures = new AtomicInteger();
        List<Thread> threads = new ArrayList<Thread>();
        for (final Class<?> reloaded : new Class<?>[] {Target.class, Other.class}) {
            threads.add(new Thread(new Worker(start, failures) {
                void work() throws Exception {
                    Call call = retransformCall(reloaded);
                    for (int i = 0; i < rounds; i++) {
                        call.call();
                    }
                }
            }));
        }
        for (int t = 0; t < 2; t++) {
            threads.add(new Thread(new Worker(start, failures) {
                void work() {
                    for (int i = 0; i < rounds; i++) {
                        new ByteLoader().define(LOADED, loaded);
                    }
                }
            }));
        }
        for (Thread thread : threads) {
            thread.start();
        }
        start.countDown();
        for (Thread thread : threads) {
            thread.join();
        }
        print("failures", failures.get());
        print("targetSeen", observer.take(TARGET));
        print("otherSeen", observer.take(OTHER));
        print("wrongCalls", observer.wrongCalls.get());
        print("target", Target.value());
        print("other", Other.value());
    }

    // ---- helpers

    /**
     * Counts transform calls for redefinitions and retransformations. A
     * call counts only when it arrives on the thread that asked for it
     * (the natives run the hook on the calling thread) with the class being
     * redefined set; any other call is counted as wrong.
     */
    static class Observer implements MinimalInstrumentation.Hook {
        /** Returned for resultName unless null; copy returns what transform got. */
        volatile byte[] result;
        volatile String resultName = TARGET;
        volatile boolean copy;
        final AtomicInteger wrongCalls = new AtomicInteger();
        private final AtomicInteger[] seen = {new AtomicInteger(), new AtomicInteger(),
            new AtomicInteger()};

        public byte[] transform(ClassLoader loader, String name, Class<?> classBeingRedefined,
                                byte[] classFile) {
            if (classBeingRedefined == null) {
                return null;
            }
            boolean expected = CALLER.get() == Boolean.TRUE
                    && classBeingRedefined.getName().replace('.', '/').equals(name);
            if (!expected) {
                wrongCalls.incrementAndGet();
            }
            AtomicInteger counter = counter(name);
            if (counter != null) {
                counter.incrementAndGet();
            }
            return redefining(name, classFile);
        }

        byte[] redefining(String name, byte[] classFile) {
            if (copy) {
                return classFile.clone();
            }
            return name.equals(resultName) ? result : null;
        }

        /** The number of counted calls for `name` since the last take. */
        int take(String name) {
            return counter(name).getAndSet(0);
        }

        private AtomicInteger counter(String name) {
            if (name.equals(TARGET)) {
                return seen[0];
            }
            if (name.equals(OTHER)) {
                return seen[1];
            }
            if (name.equals("natives/app/Loaded")) {
                return seen[2];
            }
            return null;
        }
    }

    /** Set while this thread is inside one of the reloading natives. */
    private static final ThreadLocal<Boolean> CALLER = new ThreadLocal<Boolean>();

    interface Call {
        Object call() throws Exception;
    }

    private static Call retransformCall(final Class<?>... classes) {
        return new Call() {
            public Object call() {
                CALLER.set(Boolean.TRUE);
                try {
                    MinimalInstrumentation.retransformClassesImpl(classes);
                } finally {
                    CALLER.remove();
                }
                return null;
            }
        };
    }

    private static Call redefineCall(Class<?> target, byte[] classFile) {
        return redefineCall(new ClassDefinition[] {new ClassDefinition(target, classFile)});
    }

    private static Call redefineCall(final ClassDefinition[] definitions) {
        return new Call() {
            public Object call() {
                Boolean outer = CALLER.get();
                CALLER.set(Boolean.TRUE);
                try {
                    MinimalInstrumentation.redefineClassesImpl(definitions);
                } finally {
                    CALLER.set(outer);
                }
                return null;
            }
        };
    }

    /** "none", or the exception's class and message. */
    static String outcome(Call call) {
        try {
            call.call();
            return "none";
        } catch (Throwable t) {
            return t.getClass().getName() + ": " + t.getMessage();
        }
    }

    /** The call's value, or the exception's class. */
    static String result(Call call) {
        try {
            return String.valueOf(call.call());
        } catch (Throwable t) {
            return t.getClass().getName();
        }
    }

    static void print(String key, Object value) {
        System.out.println(key + "=" + value);
    }

    static boolean contains(Class<?>[] classes, Class<?> wanted) {
        for (Class<?> c : classes) {
            if (c == wanted) {
                return true;
            }
        }
        return false;
    }

    /** A class file of this application, read as a resource (which loads nothing). */
    static byte[] resource(String internalName) throws IOException {
        InputStream in = Scenarios.class.getClassLoader().getResourceAsStream(internalName + ".class");
        if (in == null) {
            throw new IOException("no class file for " + internalName);
        }
        return readAll(in);
    }

    /** A class file from the variant folder named by `property`. */
    static byte[] variant(String property, String internalName) throws IOException {
        String folder = System.getProperty(property);
        if (folder == null) {
            throw new IOException("property " + property + " is not set");
        }
        return readAll(new FileInputStream(folder + "/" + internalName + ".class"));
    }

    private static byte[] readAll(InputStream in) throws IOException {
        try {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buffer = new byte[8192];
            for (int n; (n = in.read(buffer)) > 0;) {
                out.write(buffer, 0, n);
            }
            return out.toByteArray();
        } finally {
            in.close();
        }
    }

    /** Defines classes from bytes; one loader per definition. */
    static final class ByteLoader extends ClassLoader {
        ByteLoader() {
            super(Scenarios.class.getClassLoader());
        }

        Class<?> define(String name, byte[] classFile) {
            return defineClass(name, classFile, 0, classFile.length);
        }
    }

    /** A thread body that waits for the start signal and counts its failures. */
    abstract static class Worker implements Runnable {
        private final CountDownLatch start;
        private final AtomicInteger failures;

        Worker(CountDownLatch start, AtomicInteger failures) {
            this.start = start;
            this.failures = failures;
        }

        abstract void work() throws Exception;

        public void run() {
            try {
                start.await();
                work();
            } catch (Throwable t) {
                failures.incrementAndGet();
                t.printStackTrace();
            }
        }
    }
}
