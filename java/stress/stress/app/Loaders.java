package stress.app;

import java.util.ArrayList;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Class loaders that make every class they are asked for, named
 * "stress.gen.C<number>", from {@link ClassBytes}. Their parent is the boot
 * loader, so loadClass asks nobody else and never throws on the way.
 * {@link ClassLoader#loadClass} takes the per-name lock of a parallel-capable
 * loader and the loader's own lock otherwise, and checks findLoadedClass
 * under it: each class is defined once, however many threads ask at once.
 */
final class Loaders {
    static final String PACKAGE = "stress.gen.";

    private Loaders() {
    }

    static String name(int number) {
        return PACKAGE + "C" + number;
    }

    static String originalText(String name) {
        return name + ":original";
    }

    static String emulatedText(String name) {
        return name + ":emulated";
    }

    /**
     * What every loader shares: a count of definitions and where they go.
     * A defined class reaches the queue only through {@link #handOver}, once
     * the thread that defined it has initialised it, and so linked it. A
     * class retransformed while another thread links it can be reconstituted
     * from half-rewritten bytecode and fail verification (JDK-8277444, still
     * in the JDK 11 of Debian 11).
     */
    static final class Sink {
        final AtomicInteger defined = new AtomicInteger();
        final Queue<Class<?>> definedClasses;
        private final ThreadLocal<List<Class<?>>> definedHere = new ThreadLocal<List<Class<?>>>() {
            @Override
            protected List<Class<?>> initialValue() {
                return new ArrayList<Class<?>>();
            }
        };

        Sink(Queue<Class<?>> definedClasses) {
            this.definedClasses = definedClasses;
        }

        Class<?> define(Generating loader, String name) throws ClassNotFoundException {
            if (!name.startsWith(PACKAGE)) {
                throw new ClassNotFoundException(name);
            }
            byte[] bytes = ClassBytes.of(name, originalText(name));
            Class<?> defined = loader.defineGenerated(name, bytes);
            this.defined.incrementAndGet();
            if (definedClasses != null) {
                definedHere.get().add(defined);
            }
            return defined;
        }

        /** Queues what this thread defined since its last call. */
        void handOver() {
            List<Class<?>> mine = definedHere.get();
            if (definedClasses != null) {
                definedClasses.addAll(mine);
            }
            mine.clear();
        }
    }

    interface Generating {
        Class<?> defineGenerated(String name, byte[] bytes);
    }

    static final class Parallel extends ClassLoader implements Generating {
        static {
            registerAsParallelCapable();
        }

        private final Sink sink;

        Parallel(Sink sink) {
            super(null);
            this.sink = sink;
        }

        @Override
        protected Class<?> findClass(String name) throws ClassNotFoundException {
            return sink.define(this, name);
        }

        @Override
        public Class<?> defineGenerated(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    static final class Plain extends ClassLoader implements Generating {
        private final Sink sink;

        Plain(Sink sink) {
            super(null);
            this.sink = sink;
        }

        @Override
        protected Class<?> findClass(String name) throws ClassNotFoundException {
            return sink.define(this, name);
        }

        @Override
        public Class<?> defineGenerated(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }
}
