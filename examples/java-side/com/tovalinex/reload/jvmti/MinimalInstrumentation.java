package com.tovalinex.reload.jvmti;

import java.lang.instrument.ClassDefinition;
import java.security.ProtectionDomain;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;

/**
 * A minimal Java side for the native agent: the agent creates one instance at
 * VM start, calls loadClassAndCallPremain once, and from then on hands every
 * class it loads, redefines or retransforms to transform. The agent library
 * implements the four natives; the public methods wrap three of them.
 */
public class MinimalInstrumentation {
    /** Rewrites one class file; returns null to leave it alone. */
    public interface ClassTransformer {
        /**
         * classBeingRedefined is null while the class loads for the first
         * time, and the class itself during a redefinition or retransformation.
         */
        byte[] transform(ClassLoader loader, String internalName, Class<?> classBeingRedefined,
                         byte[] classFile);
    }

    private final List<ClassTransformer> transformers = new CopyOnWriteArrayList<ClassTransformer>();

    public MinimalInstrumentation() {
    }

    public void addTransformer(ClassTransformer transformer) {
        transformers.add(transformer);
    }

    /** Every class the JVM has loaded; null before the agent is ready for it. */
    public Class<?>[] getAllLoadedClasses() {
        return getAllLoadedClassesImpl();
    }

    /**
     * Replaces classes with new class files; each passes through transform
     * (with its class being redefined) before the JVM takes it. Only method
     * bodies may change. A change the JVM refuses beyond a malformed class
     * file or an unmodifiable class throws nothing: check the effect.
     */
    public void redefineClasses(ClassDefinition... definitions) {
        redefineClassesImpl(definitions);
    }

    /** Runs the current class files of classes through transform again. */
    public void retransformClasses(Class<?>... classes) {
        retransformClassesImpl(classes);
    }

    /** Runs premain(String options, MinimalInstrumentation) of the manifest's Premain-Class. */
    public void loadClassAndCallPremain(String premainClass, String options, String jarPath)
            throws Exception {
        Class.forName(premainClass)
                .getMethod("premain", String.class, MinimalInstrumentation.class)
                .invoke(null, options, this);
    }

    public byte[] transform(ClassLoader loader, String internalName, Class<?> classBeingRedefined,
                            ProtectionDomain protectionDomain, byte[] classFile) {
        byte[] current = null;
        for (ClassTransformer transformer : transformers) {
            byte[] result = transformer.transform(loader, internalName, classBeingRedefined,
                    current == null ? classFile : current);
            if (result != null) {
                current = result;
            }
        }
        return current;
    }

    // Implemented by the agent library, bound by their JNI names.
    private static native Class<?>[] getAllLoadedClassesImpl();

    private static native void setNativeMethodPrefixImpl(String prefix);

    private static native void retransformClassesImpl(Class<?>[] classes);

    private static native void redefineClassesImpl(ClassDefinition[] definitions);
}
