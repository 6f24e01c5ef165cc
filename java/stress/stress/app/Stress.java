package stress.app;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileOutputStream;
import java.io.FileReader;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.management.ObjectName;

/**
 * Loads many generated classes with the agent in place. Commands:
 *
 * <pre>
 * write DIR CLASSES EVERY
 *     writes DIR/stress/gen/C&lt;i&gt;.class for every i below CLASSES divisible
 *     by EVERY, each returning "&lt;name&gt;:emulated" from id()
 * parallel CLASSES THREADS EMULATED_EVERY WATCHDOG_SECONDS
 *     THREADS threads each ask for all CLASSES classes, starting at different
 *     places, through four parallel-capable and four plain loaders, and
 *     initialise them; meanwhile a thread retransforms every class once
 *     after its initialisation. Then each id() must return "&lt;name&gt;:original",
 *     or ":emulated" for the numbers divisible by EMULATED_EVERY (0: none)
 * memory LOADS RETRANSFORMS WAVES
 *     in each of WAVES waves, new loaders load LOADS/WAVES classes
 *     (C0, C1, ...) and the first RETRANSFORMS/WAVES of them are
 *     retransformed; then the loaders are dropped, the collector runs, and
 *     the process's resident size and the JVM's native memory summary are
 *     printed ("wave=0" before the first)
 * </pre>
 *
 * A watchdog halts the JVM with status 5 and every thread's stack when the
 * work does not end in time, so a deadlock shows where it is.
 */
public final class Stress {
    private static final int BATCH = 100;

    private Stress() {
    }

    public static void main(String[] args) throws Throwable {
        String command = args[0];
        if (command.equals("write")) {
            write(new File(args[1]), Integer.parseInt(args[2]), Integer.parseInt(args[3]));
        } else if (command.equals("parallel")) {
            startWatchdog(Integer.parseInt(args[4]));
            boolean ok = parallel(Integer.parseInt(args[1]), Integer.parseInt(args[2]),
                    Integer.parseInt(args[3]));
            System.exit(ok ? 0 : 1);
        } else if (command.equals("memory")) {
            startWatchdog(240);
            memory(Integer.parseInt(args[1]), Integer.parseInt(args[2]), Integer.parseInt(args[3]));
        } else {
            throw new IllegalArgumentException("unknown command " + command);
        }
    }

    private static void write(File dir, int classes, int every) throws IOException {
        for (int i = 0; i < classes; i += every) {
            String name = Loaders.name(i);
            File file = new File(dir, ClassBytes.internal(name) + ".class");
            file.getParentFile().mkdirs();
            FileOutputStream out = new FileOutputStream(file);
            try {
                out.write(ClassBytes.of(name, Loaders.emulatedText(name)));
            } finally {
                out.close();
            }
        }
    }

    private static boolean parallel(final int classes, int threads, int emulatedEvery)
            throws Exception {
        long start = System.nanoTime();
        final ConcurrentLinkedQueue<Class<?>> defined = new ConcurrentLinkedQueue<Class<?>>();
        final Loaders.Sink sink = new Loaders.Sink(defined);
        final ClassLoader[] loaders = new ClassLoader[8];
        for (int k = 0; k < loaders.length; k++) {
            loaders[k] = k % 2 == 0 ? new Loaders.Parallel(sink) : new Loaders.Plain(sink);
        }
        final AtomicReference<Throwable> failure = new AtomicReference<Throwable>();
        List<Thread> loading = new ArrayList<Thread>();
        for (int t = 0; t < threads; t++) {
            final int first = (int) ((long) t * classes / threads);
            Thread thread = new Thread("loader-" + t) {
                @Override
                public void run() {
                    try {
                        for (int j = 0; j < classes; j++) {
                            int i = (first + j) % classes;
                            Class.forName(Loaders.name(i), true, loaders[i % loaders.length]);
                            sink.handOver();
                        }
                    } catch (Throwable e) {
                        failure.compareAndSet(null, e);
                    }
                }
            };
            loading.add(thread);
        }
        final Method retransform = retransformMethod();
        final AtomicInteger retransformed = new AtomicInteger();
        final AtomicInteger whileLoading = new AtomicInteger();
        final AtomicInteger calls = new AtomicInteger();
        final AtomicInteger loadersLeft = new AtomicInteger(threads);
        Thread retransformer = new Thread("retransformer") {
            @Override
            public void run() {
                try {
                    while (true) {
                        boolean loadingDone = loadersLeft.get() == 0;
                        List<Class<?>> batch = new ArrayList<Class<?>>();
                        for (Class<?> c; batch.size() < BATCH && (c = defined.poll()) != null;) {
                            batch.add(c);
                        }
                        if (batch.isEmpty()) {
                            if (loadingDone) {
                                return;
                            }
                            Thread.sleep(1);
                            continue;
                        }
                        retransform(retransform, batch.toArray(new Class<?>[0]));
                        calls.incrementAndGet();
                        retransformed.addAndGet(batch.size());
                        if (!loadingDone) {
                            whileLoading.addAndGet(batch.size());
                        }
                    }
                } catch (Throwable e) {
                    failure.compareAndSet(null, e);
                }
            }
        };
        retransformer.start();
        for (Thread thread : loading) {
            thread.start();
        }
        for (Thread thread : loading) {
            thread.join();
            loadersLeft.decrementAndGet();
        }
        retransformer.join();
        long loadedAt = System.nanoTime();

        int emulated = 0;
        int mismatches = 0;
        for (int i = 0; i < classes; i++) {
            String name = Loaders.name(i);
            Class<?> c = Class.forName(name, false, loaders[i % loaders.length]);
            String id = (String) c.getMethod("id").invoke(null);
            boolean emulate = emulatedEvery > 0 && i % emulatedEvery == 0;
            String expected = emulate ? Loaders.emulatedText(name) : Loaders.originalText(name);
            if (emulate && id.equals(expected)) {
                emulated++;
            }
            if (!id.equals(expected)) {
                if (mismatches++ < 5) {
                    System.out.println("mismatch: " + name + " says " + id + ", expected " + expected);
                }
            }
        }
        System.out.println("classes=" + classes + " defined=" + sink.defined.get()
                + " retransformed=" + retransformed.get() + " retransformedWhileLoading="
                + whileLoading.get() + " retransformCalls=" + calls.get() + " emulated=" + emulated
                + " mismatches=" + mismatches + " loadMs=" + (loadedAt - start) / 1000000);
        Throwable thrown = failure.get();
        if (thrown != null) {
            System.out.println("failure: " + thrown);
            thrown.printStackTrace();
        }
        return thrown == null && mismatches == 0 && sink.defined.get() == classes
                && retransformed.get() == classes;
    }

    private static void memory(int loads, int retransforms, int waves) throws Throwable {
        Method retransform = retransformMethod();
        int perWave = loads / waves;
        int retransformsPerWave = retransforms / waves;
        sample(0, 0, 0);
        for (int wave = 1; wave <= waves; wave++) {
            Loaders.Sink sink = new Loaders.Sink(null);
            ClassLoader[] loaders = {new Loaders.Parallel(sink), new Loaders.Plain(sink)};
            List<Class<?>> batch = new ArrayList<Class<?>>();
            for (int i = 0; i < perWave; i++) {
                Class<?> c = Class.forName(Loaders.name(i), true, loaders[i % loaders.length]);
                if (i < retransformsPerWave) {
                    batch.add(c);
                    if (batch.size() == BATCH) {
                        retransform(retransform, batch.toArray(new Class<?>[0]));
                        batch.clear();
                    }
                }
            }
            if (!batch.isEmpty()) {
                retransform(retransform, batch.toArray(new Class<?>[0]));
            }
            if (sink.defined.get() != perWave) {
                throw new IllegalStateException("defined " + sink.defined.get() + " of " + perWave);
            }
            batch = null;
            loaders = null;
            sink = null;
            sample(wave, wave * perWave, wave * retransformsPerWave);
        }
    }

    /** Drops what can be collected, then prints one "wave=" line. */
    private static void sample(int wave, int loads, int retransforms) throws Exception {
        for (int i = 0; i < 3; i++) {
            System.gc();
            Thread.sleep(100);
        }
        String summary = (String) ManagementFactory.getPlatformMBeanServer().invoke(
                new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
                new Object[] {new String[] {"summary"}}, new String[] {String[].class.getName()});
        StringBuilder line = new StringBuilder();
        line.append("wave=").append(wave).append(" loads=").append(loads).append(" retransforms=")
                .append(retransforms).append(" rssKb=").append(rssKb());
        Matcher total = Pattern.compile("Total: reserved=(\\d+)KB, committed=(\\d+)KB")
                .matcher(summary);
        if (total.find()) {
            line.append(" nmt.Total=").append(total.group(2));
        }
        // "-   Internal (reserved=12KB, committed=12KB)": committed KB of each category.
        Matcher category = Pattern.compile("-\\s+([A-Za-z][A-Za-z ]*?) \\(reserved=\\d+KB, committed=(\\d+)KB")
                .matcher(summary);
        while (category.find()) {
            line.append(" nmt.").append(category.group(1).replace(' ', '_')).append('=')
                    .append(category.group(2));
        }
        System.out.println(line);
        if (Boolean.getBoolean("stress.printSummary")) {
            System.out.println(summary);
        }
    }

    private static long rssKb() throws IOException {
        BufferedReader in = new BufferedReader(new FileReader("/proc/self/status"));
        try {
            for (String line; (line = in.readLine()) != null;) {
                if (line.startsWith("VmRSS:")) {
                    return Long.parseLong(line.replaceAll("[^0-9]", ""));
                }
            }
        } finally {
            in.close();
        }
        return -1;
    }

    /** The Java side's native; the app and the Java side share no class loader. */
    private static Method retransformMethod() throws Exception {
        Class<?> side = Class.forName("com.tovalinex.reload.jvmti.MinimalInstrumentation");
        Method method = side.getDeclaredMethod("retransformClassesImpl", Class[].class);
        method.setAccessible(true);
        return method;
    }

    private static void retransform(Method retransform, Class<?>[] classes) throws Throwable {
        try {
            retransform.invoke(null, (Object) classes);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }

    private static void startWatchdog(final int seconds) {
        Thread watchdog = new Thread("watchdog") {
            @Override
            public void run() {
                try {
                    Thread.sleep(seconds * 1000L);
                } catch (InterruptedException e) {
                    return;
                }
                StringBuilder dump = new StringBuilder("watchdog: no end after " + seconds + " s\n");
                for (Map.Entry<Thread, StackTraceElement[]> entry
                        : Thread.getAllStackTraces().entrySet()) {
                    dump.append('"').append(entry.getKey().getName()).append("\" ")
                            .append(entry.getKey().getState()).append('\n');
                    for (StackTraceElement frame : entry.getValue()) {
                        dump.append("    at ").append(frame).append('\n');
                    }
                }
                System.err.print(dump);
                System.err.flush();
                Runtime.getRuntime().halt(5);
            }
        };
        watchdog.setDaemon(true);
        watchdog.start();
    }
}
