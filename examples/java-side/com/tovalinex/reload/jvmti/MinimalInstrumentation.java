package com.tovalinex.reload.jvmti;

import java.security.ProtectionDomain;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;

/**
 * A minimal Java side for the native agent: the agent creates one instance at
 * VM start, calls loadClassAndCallPremain once, and from then on hands every
 * class it loads to transform.
 */
public class MinimalInstrumentation {
    /** Rewrites one class file; returns null to leave it alone. */
    public interface ClassTransformer {
        byte[] transform(ClassLoader loader, String internalName, byte[] classFile);
    }

    private final List<ClassTransformer> transformers = new CopyOnWriteArrayList<ClassTransformer>();

    public MinimalInstrumentation() {
    }

    public void addTransformer(ClassTransformer transformer) {
        transformers.add(transformer);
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
            byte[] result = transformer.transform(loader, internalName,
                    current == null ? classFile : current);
            if (result != null) {
                current = result;
            }
        }
        return current;
    }
}
