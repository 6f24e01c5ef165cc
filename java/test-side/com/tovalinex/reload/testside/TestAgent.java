package com.tovalinex.reload.testside;

import com.tovalinex.reload.jvmti.MinimalInstrumentation;

/** The premain class named by the test jar's manifest. */
public final class TestAgent {
    private TestAgent() {
    }

    public static void premain(String options, MinimalInstrumentation instrumentation) {
        instrumentation.recordPremain("premain ran on thread " + Thread.currentThread().getName());
        if (Boolean.getBoolean("kestorin.test.failPremain")) {
            throw new IllegalStateException("kestorin-test: premain failure requested");
        }
    }
}
