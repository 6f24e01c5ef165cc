package com.example.agent;

import com.tovalinex.reload.jvmti.MinimalInstrumentation;

/**
 * The example's Java agent: it rewrites the greeting constant in
 * com.example.app.Greeter as that class is loaded. The agent's options text,
 * if any, is the new greeting.
 */
public final class GreetingAgent {
    static final String TARGET = "com/example/app/Greeter";
    static final String ORIGINAL = "Hello from the example app";

    private GreetingAgent() {
    }

    public static void premain(String options, MinimalInstrumentation instrumentation) {
        final String greeting = options != null && !options.isEmpty()
                ? options : "Hello from the Java side, rewritten while the class loaded";
        System.out.println("[example agent] premain: options=" + options
                + ", kestorin.jar=" + System.getProperty("vorna.native.jar"));
        instrumentation.addTransformer(new MinimalInstrumentation.ClassTransformer() {
            @Override
            public byte[] transform(ClassLoader loader, String internalName, byte[] classFile) {
                if (!TARGET.equals(internalName)) {
                    return null;
                }
                System.out.println("[example agent] transforming " + internalName);
                return ConstantRewriter.replaceString(classFile, ORIGINAL, greeting);
            }
        });
    }
}
