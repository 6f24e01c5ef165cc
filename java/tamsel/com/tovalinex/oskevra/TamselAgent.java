package com.tovalinex.oskevra;

import com.tovalinex.reload.jvmti.MinimalInstrumentation;
import com.tovalinex.reload.testside.TestAgent;
import java.lang.instrument.Instrumentation;

/**
 * The premain class of the Tamsel test jar. The native agent calls the
 * MinimalInstrumentation form, which records this JVM's home, runtime
 * version and boot class path before the test side's premain; the bootstrap
 * run's child JVM loads the same jar with -javaagent, which calls the
 * Instrumentation form.
 */
public final class TamselAgent {
    private TamselAgent() {
    }

    public static void premain(String options, MinimalInstrumentation instrumentation) {
        // What the bootstrap run's JVM must share with this one, and the boot
        // class path the agent may have put the bootstrap jar on.
        for (String name : new String[] {"java.home", "java.runtime.version",
                "sun.boot.class.path"}) {
            instrumentation.recordPremain(name + "=" + System.getProperty(name));
        }
        TestAgent.premain(options, instrumentation);
    }

    public static void premain(String options, Instrumentation instrumentation) {
        // The bootstrap run needs nothing from the Java agent itself.
    }
}
