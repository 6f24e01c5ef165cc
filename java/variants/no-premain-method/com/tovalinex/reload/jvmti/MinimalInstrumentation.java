package com.tovalinex.reload.jvmti;

import java.security.ProtectionDomain;

/** An incompatible Java side: its premain entry lacks the jar path parameter. */
public class MinimalInstrumentation {
    public MinimalInstrumentation() {
    }

    public void loadClassAndCallPremain(String premainClass, String options) {
        throw new AssertionError("the agent must not call a method of another signature");
    }

    public byte[] transform(ClassLoader loader, String name, Class<?> classBeingRedefined,
                            ProtectionDomain protectionDomain, byte[] classFile) {
        return null;
    }
}
