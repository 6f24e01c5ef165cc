package com.tovalinex.oskevra;

import com.tovalinex.reload.jvmti.MinimalInstrumentation;
import com.tovalinex.reload.testside.TestAgent;
import java.lang.instrument.Instrumentation;

/**
 * The premain class of the Tamsel test jar. The native agent calls the
 * MinimalInstrumentation form; the bootstrap run's child JVM loads the same
 * jar with -javaagent, which calls the Instrumentation form.
 */
public final class TamselAgent {
    private TamselAgent() {
    }

    public static void premain(String options, MinimalInstrumentation instrumentation) {
        TestAgent.premain(options, instrumentation);
    }

    public static void premain(String options, Instrumentation instrumentation) {
        // The bootstrap run needs nothing from the Java agent itself.
    }
}
