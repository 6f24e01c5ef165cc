package com.tovalinex.reload.jvmti;

import java.io.FileOutputStream;
import java.io.IOException;
import java.lang.instrument.ClassDefinition;
import java.nio.charset.StandardCharsets;
import java.security.ProtectionDomain;

/**
 * The Java side of the native method scenarios. Unlike the general test side,
 * its transform is steered at run time: the scenario installs a {@link Hook}
 * and changes it between calls. The natives are public so that the scenario
 * classes, loaded by the application class loader, can call them directly.
 *
 * <p>kestorin.test.record=FILE appends one line per transform call, in the
 * general test side's format: name|load or redefine|byte count|loader class
 * ("bootstrap" for the null loader). transform runs on many threads at once;
 * a record line goes out in one write under a lock that is never held while
 * a class can load.
 */
public class MinimalInstrumentation {
    /** What transform returns for a class; null keeps the class as it is. */
    public interface Hook {
        byte[] transform(ClassLoader loader, String name, Class<?> classBeingRedefined,
                         byte[] classFile);
    }

    private static volatile Hook hook;

    private final FileOutputStream record;

    public MinimalInstrumentation() throws IOException {
        String recordPath = System.getProperty("kestorin.test.record");
        record = recordPath == null ? null : new FileOutputStream(recordPath, true);
        if (record != null) {
            // Load and link the write path now, not while the lock is held.
            writeRecord("#ready");
        }
    }

    /** Installs the hook that every later transform call consults; null removes it. */
    public static void setHook(Hook newHook) {
        hook = newHook;
    }

    public void loadClassAndCallPremain(String premainClass, String options, String jarPath)
            throws Exception {
        Class.forName(premainClass).getMethod("premain", String.class).invoke(null, options);
    }

    public byte[] transform(ClassLoader loader, String name, Class<?> classBeingRedefined,
                            ProtectionDomain protectionDomain, byte[] classFile) {
        if (record != null) {
            writeRecord(name + "|" + (classBeingRedefined == null ? "load" : "redefine") + "|"
                    + classFile.length + "|"
                    + (loader == null ? "bootstrap" : loader.getClass().getName()));
        }
        Hook current = hook;
        return current == null ? null : current.transform(loader, name, classBeingRedefined, classFile);
    }

    private void writeRecord(String line) {
        byte[] bytes = (line + "\n").getBytes(StandardCharsets.UTF_8);
        synchronized (record) {
            try {
                record.write(bytes);
            } catch (IOException e) {
                throw new IllegalStateException("kestorin-natives: cannot write the record", e);
            }
        }
    }

    // Implemented by the agent library and bound by their JNI names.
    public static native Class<?>[] getAllLoadedClassesImpl();

    public static native void setNativeMethodPrefixImpl(String prefix);

    public static native void retransformClassesImpl(Class<?>[] classes);

    public static native void redefineClassesImpl(ClassDefinition[] definitions);
}
