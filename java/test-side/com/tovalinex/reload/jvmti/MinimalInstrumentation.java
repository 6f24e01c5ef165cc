package com.tovalinex.reload.jvmti;

import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.instrument.ClassDefinition;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.security.ProtectionDomain;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentMap;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The Java side that the end-to-end tests put next to the agent. It does what
 * the real one must (a no-argument constructor, loadClassAndCallPremain and
 * transform) and nothing of its own unless a test asks for it through these
 * system properties, all read once in the constructor:
 *
 * <pre>
 * kestorin.test.record=FILE          append one line per transform call:
 *                                    name|load or redefine|byte count|loader class
 *                                    ("bootstrap" for the null loader); lines
 *                                    starting with "#" are notes, not calls
 * kestorin.test.counts=FILE          count transform calls per name and kind in
 *                                    memory and write them at exit, one line
 *                                    each: name|load or redefine|count; the
 *                                    record then gets notes only (for runs
 *                                    with too many calls to write each)
 * kestorin.test.premainRecord=FILE   what loadClassAndCallPremain and the
 *                                    premain class saw (see recordPremain)
 * kestorin.test.failConstructor=true the constructor throws
 * kestorin.test.failPremain=true     the premain class throws
 * kestorin.test.replace=NAME=FILE,.. transform returns the bytes of FILE for NAME
 * kestorin.test.copy=NAME,..|*       transform returns a copy of what it got
 * kestorin.test.empty=NAME,..        transform returns an empty array
 * kestorin.test.throw=NAME,..        transform throws IllegalStateException
 * kestorin.test.makeFinal=PREFIX     for names starting with PREFIX, transform
 *                                    returns the class with ACC_FINAL set
 * kestorin.test.loadInside=NAME=BINARYNAME,..
 *                                    while transforming NAME, load BINARYNAME
 *                                    through the same loader first
 * </pre>
 *
 * NAME is the internal class name (with "/"). Any class not named gets null
 * back, i.e. keeps its bytes. transform runs on many threads at once: all
 * configuration is immutable after construction, and record lines go out in
 * one write each under a lock that is never held while a class can load.
 */
public class MinimalInstrumentation {
    private static final String PREFIX = "kestorin.test.";

    private final FileOutputStream record;
    private final ConcurrentMap<String, AtomicInteger> loadCounts;
    private final ConcurrentMap<String, AtomicInteger> redefineCounts;
    private final Map<String, byte[]> replacements;
    private final Map<String, String> loadInside;
    private final Set<String> copy;
    private final boolean copyAll;
    private final Set<String> empty;
    private final Set<String> fail;
    private final String makeFinalPrefix;

    public MinimalInstrumentation() throws IOException, ClassNotFoundException {
        if (Boolean.getBoolean(PREFIX + "failConstructor")) {
            throw new IllegalStateException("kestorin-test: constructor failure requested");
        }
        String recordPath = System.getProperty(PREFIX + "record");
        record = recordPath == null ? null : new FileOutputStream(recordPath, true);
        if (record != null) {
            // Load and link everything the write path needs now, so that no
            // class is loaded while the record lock is held.
            writeRecord("#ready");
        }
        String countsPath = System.getProperty(PREFIX + "counts");
        if (countsPath == null) {
            loadCounts = null;
            redefineCounts = null;
        } else {
            loadCounts = new ConcurrentHashMap<String, AtomicInteger>();
            redefineCounts = new ConcurrentHashMap<String, AtomicInteger>();
            count(loadCounts, "#ready");
            // A map contended by two threads counts in cells, and each thread
            // takes a probe from ThreadLocalRandom, whose class initialisation
            // uses reflection. Done inside transform, that could need the
            // very class being transformed, a ClassCircularityError for its
            // load (seen with java.lang.Class$ReflectionData): done here.
            ThreadLocalRandom.current();
            Class.forName("java.util.concurrent.ConcurrentHashMap$CounterCell");
            Runtime.getRuntime().addShutdownHook(new CountsWriter(countsPath));
        }
        replacements = readReplacements(pairs(System.getProperty(PREFIX + "replace")));
        loadInside = pairs(System.getProperty(PREFIX + "loadInside"));
        copy = names(System.getProperty(PREFIX + "copy"));
        copyAll = copy.contains("*");
        empty = names(System.getProperty(PREFIX + "empty"));
        fail = names(System.getProperty(PREFIX + "throw"));
        makeFinalPrefix = System.getProperty(PREFIX + "makeFinal");
    }

    public void loadClassAndCallPremain(String premainClass, String options, String jarPath)
            throws Throwable {
        recordPremain("premainClass=" + premainClass);
        recordPremain(options == null ? "options-null" : "options=" + options);
        recordPremain("jarPath=" + jarPath);
        recordPremain("vorna.native.jar=" + System.getProperty("vorna.native.jar"));
        recordPremain("vorna.native.image=" + System.getProperty("vorna.native.image"));
        Method premain = Class.forName(premainClass)
                .getMethod("premain", String.class, MinimalInstrumentation.class);
        try {
            premain.invoke(null, options, this);
        } catch (InvocationTargetException e) {
            // Let the agent print the premain's own exception, not the wrapper.
            throw e.getCause();
        }
    }

    public byte[] transform(ClassLoader loader, String name, Class<?> classBeingRedefined,
                            ProtectionDomain protectionDomain, byte[] classFile) {
        if (loadCounts != null) {
            count(classBeingRedefined == null ? loadCounts : redefineCounts, name);
        } else if (record != null) {
            writeRecord(name + "|" + (classBeingRedefined == null ? "load" : "redefine") + "|"
                    + classFile.length + "|"
                    + (loader == null ? "bootstrap" : loader.getClass().getName()));
        }
        String nested = loadInside.get(name);
        if (nested != null) {
            loadNested(loader, name, nested);
        }
        if (fail.contains(name)) {
            throw new IllegalStateException("kestorin-test: transform failure requested for " + name);
        }
        if (empty.contains(name)) {
            return new byte[0];
        }
        byte[] replacement = replacements.get(name);
        if (replacement != null) {
            return replacement.clone();
        }
        if (makeFinalPrefix != null && name.startsWith(makeFinalPrefix)) {
            return withFinalFlag(classFile);
        }
        if (copyAll || copy.contains(name)) {
            return classFile.clone();
        }
        return null;
    }

    /** Called by the premain class, which has no other way to reach the record. */
    public void recordPremain(String line) {
        String path = System.getProperty(PREFIX + "premainRecord");
        if (path == null) {
            return;
        }
        try (FileOutputStream out = new FileOutputStream(path, true)) {
            out.write((line + "\n").getBytes(StandardCharsets.UTF_8));
        } catch (IOException e) {
            throw new IllegalStateException("kestorin-test: cannot write " + path, e);
        }
    }

    private void loadNested(ClassLoader loader, String name, String nested) {
        String outcome;
        try {
            Class.forName(nested, false, loader);
            outcome = "loaded";
        } catch (ClassNotFoundException e) {
            outcome = "missing";
        }
        if (record != null) {
            writeRecord("#nested|" + name + "|" + nested + "|" + outcome);
        }
    }

    private void writeRecord(String line) {
        byte[] bytes = (line + "\n").getBytes(StandardCharsets.UTF_8);
        synchronized (record) {
            try {
                record.write(bytes);
            } catch (IOException e) {
                throw new IllegalStateException("kestorin-test: cannot write the record", e);
            }
        }
    }

    /** No lambda: transform runs before invokedynamic can be bootstrapped. */
    private static void count(ConcurrentMap<String, AtomicInteger> counts, String name) {
        AtomicInteger counter = counts.get(name);
        if (counter == null) {
            AtomicInteger fresh = new AtomicInteger();
            counter = counts.putIfAbsent(name, fresh);
            if (counter == null) {
                counter = fresh;
            }
        }
        counter.incrementAndGet();
    }

    /**
     * Writes the counts when the JVM shuts down. Calls made while it writes
     * (classes it loads itself) may or may not be in the file.
     */
    private final class CountsWriter extends Thread {
        private final String path;

        CountsWriter(String path) {
            super("kestorin-test counts writer");
            this.path = path;
        }

        @Override
        public void run() {
            StringBuilder text = new StringBuilder();
            append(text, loadCounts, "load");
            append(text, redefineCounts, "redefine");
            try {
                FileOutputStream out = new FileOutputStream(path);
                try {
                    out.write(text.toString().getBytes(StandardCharsets.UTF_8));
                } finally {
                    out.close();
                }
            } catch (IOException e) {
                throw new IllegalStateException("kestorin-test: cannot write " + path, e);
            }
        }

        private void append(StringBuilder text, Map<String, AtomicInteger> counts, String kind) {
            for (Map.Entry<String, AtomicInteger> entry : counts.entrySet()) {
                if (entry.getKey().startsWith("#")) {
                    continue;
                }
                text.append(entry.getKey()).append('|').append(kind).append('|')
                        .append(entry.getValue().get()).append('\n');
            }
        }
    }

    /** The class file with ACC_FINAL added to the class's access flags. */
    static byte[] withFinalFlag(byte[] classFile) {
        byte[] result = classFile.clone();
        int at = accessFlagsOffset(result);
        result[at + 1] |= 0x10;
        return result;
    }

    /** Skips the constant pool: the class's access flags follow it. */
    private static int accessFlagsOffset(byte[] b) {
        int count = u2(b, 8);
        int at = 10;
        for (int i = 1; i < count; i++) {
            int tag = b[at] & 0xff;
            switch (tag) {
                case 1: at += 3 + u2(b, at + 1); break;                    // Utf8
                case 7: case 8: case 16: case 19: case 20: at += 3; break; // Class, String, MethodType, Module, Package
                case 15: at += 4; break;                                   // MethodHandle
                case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18:
                    at += 5; break;
                case 5: case 6: at += 9; i++; break;                       // Long and Double take two slots
                default: throw new IllegalArgumentException("constant pool tag " + tag);
            }
        }
        return at;
    }

    private static int u2(byte[] b, int at) {
        return ((b[at] & 0xff) << 8) | (b[at + 1] & 0xff);
    }

    private static Set<String> names(String list) {
        if (list == null || list.isEmpty()) {
            return Collections.emptySet();
        }
        return new HashSet<String>(Arrays.asList(list.split(",")));
    }

    private static Map<String, String> pairs(String list) {
        Map<String, String> result = new HashMap<String, String>();
        for (String pair : names(list)) {
            int eq = pair.indexOf('=');
            if (eq <= 0) {
                throw new IllegalArgumentException("kestorin-test: expected NAME=VALUE, got " + pair);
            }
            result.put(pair.substring(0, eq), pair.substring(eq + 1));
        }
        return result;
    }

    private static Map<String, byte[]> readReplacements(Map<String, String> files) throws IOException {
        Map<String, byte[]> result = new HashMap<String, byte[]>();
        for (Map.Entry<String, String> entry : files.entrySet()) {
            result.put(entry.getKey(), readFile(new File(entry.getValue())));
        }
        return result;
    }

    private static byte[] readFile(File file) throws IOException {
        byte[] bytes = new byte[(int) file.length()];
        InputStream in = new FileInputStream(file);
        try {
            int done = 0;
            while (done < bytes.length) {
                int n = in.read(bytes, done, bytes.length - done);
                if (n < 0) {
                    throw new IOException("kestorin-test: " + file + " shrank while read");
                }
                done += n;
            }
        } finally {
            in.close();
        }
        return bytes;
    }

    // Implemented by the agent library and bound by their JNI names. Static,
    // since the agent never looks at the receiver. The stress app reaches
    // retransformClassesImpl by reflection.
    static native Class<?>[] getAllLoadedClassesImpl();

    static native void setNativeMethodPrefixImpl(String prefix);

    static native void retransformClassesImpl(Class<?>[] classes);

    static native void redefineClassesImpl(ClassDefinition[] definitions);
}
