package com.tovalinex.reload.jvmti;

import java.security.ProtectionDomain;

/** An incompatible Java side: everything but the no-argument constructor. */
public class MinimalInstrumentation {
    public MinimalInstrumentation(String unused) {
    }

    public void loadClassAndCallPremain(String premainClass, String options, String jarPath) {
    }

    public byte[] transform(ClassLoader loader, String name, Class<?> classBeingRedefined,
                            ProtectionDomain protectionDomain, byte[] classFile) {
        return null;
    }
}
