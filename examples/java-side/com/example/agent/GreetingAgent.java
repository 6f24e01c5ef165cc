package com.example.agent;

import com.tovalinex.reload.jvmti.MinimalInstrumentation;
import java.lang.instrument.ClassDefinition;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * The example's Java agent. It changes com.example.app.Greeter three times:
 * <ol>
 * <li>while the class loads, transform rewrites its greeting to the agent's
 * options text (a default text without options);</li>
 * <li>a second after the app has loaded the class, a daemon thread finds it
 * among the loaded classes and redefines it with the class file named by
 * -Dexample.greeter.v2 (the second version of Greeter);</li>
 * <li>a second later, that thread switches the text transform rewrites and
 * retransforms the class, so the second version's greeting is rewritten.</li>
 * </ol>
 * Without -Dexample.greeter.v2 only the first step happens.
 */
public final class GreetingAgent {
    static final String TARGET = "com/example/app/Greeter";
    static final String TARGET_CLASS = "com.example.app.Greeter";
    static final String ORIGINAL = "Hello from the example app";
    /** What the second version of Greeter returns. */
    static final String VERSION_2 = "Hello from Greeter version 2, a new class file";
    static final String RETRANSFORMED = "Hello from Greeter version 2, rewritten by transform";
    static final String NEW_CLASS_FILE_PROPERTY = "example.greeter.v2";
    /** How long each version greets before the next change. */
    private static final long PAUSE_MS = 1000;
    /** How often to look for Greeter among the loaded classes. */
    private static final long POLL_MS = 100;

    /** The text transform replaces in Greeter, and its replacement. */
    private static volatile String[] rewrite;

    private GreetingAgent() {
    }

    public static void premain(String options, final MinimalInstrumentation instrumentation) {
        String greeting = options != null && !options.isEmpty()
                ? options : "Hello from the Java side, rewritten while the class loaded";
        say("premain: options=" + options
                + ", kestorin.jar=" + System.getProperty("vorna.native.jar"));
        rewrite = new String[] {ORIGINAL, greeting};
        instrumentation.addTransformer(new MinimalInstrumentation.ClassTransformer() {
            @Override
            public byte[] transform(ClassLoader loader, String internalName,
                                    Class<?> classBeingRedefined, byte[] classFile) {
                if (!TARGET.equals(internalName)) {
                    return null;
                }
                String[] fromTo = rewrite;
                byte[] result = ConstantRewriter.replaceString(classFile, fromTo[0], fromTo[1]);
                String when = classBeingRedefined == null ? "while it loads" : "as it is reloaded";
                say("transforming " + internalName + " " + when + ": "
                        + (result == null ? "no \"" + fromTo[0] + "\" in it, left as it is"
                                : "\"" + fromTo[0] + "\" becomes \"" + fromTo[1] + "\""));
                return result;
            }
        });

        final String newClassFile = System.getProperty(NEW_CLASS_FILE_PROPERTY);
        if (newClassFile == null) {
            return;
        }
        Thread reloader = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    reloadGreeter(instrumentation, newClassFile);
                } catch (Throwable t) {
                    System.err.println("[example agent] reloading failed");
                    t.printStackTrace();
                }
            }
        }, "example-agent-reloader");
        reloader.setDaemon(true);
        reloader.start();
    }

    private static void reloadGreeter(MinimalInstrumentation instrumentation, String newClassFile)
            throws Exception {
        // The app loads Greeter when it first greets.
        Class<?>[] loaded = instrumentation.getAllLoadedClasses();
        Class<?> greeter = find(TARGET_CLASS, loaded);
        while (greeter == null) {
            Thread.sleep(POLL_MS);
            loaded = instrumentation.getAllLoadedClasses();
            greeter = find(TARGET_CLASS, loaded);
        }
        Thread.sleep(PAUSE_MS);

        byte[] version2 = Files.readAllBytes(Paths.get(newClassFile));
        say("found " + greeter.getName() + " among " + loaded.length
                + " loaded classes; redefining it with " + newClassFile);
        instrumentation.redefineClasses(new ClassDefinition(greeter, version2));
        Thread.sleep(PAUSE_MS);

        rewrite = new String[] {VERSION_2, RETRANSFORMED};
        say("retransforming " + greeter.getName());
        instrumentation.retransformClasses(greeter);
    }

    /** The class called name among loaded (null before the agent is ready), or null. */
    private static Class<?> find(String name, Class<?>[] loaded) {
        if (loaded != null) {
            for (Class<?> c : loaded) {
                if (name.equals(c.getName())) {
                    return c;
                }
            }
        }
        return null;
    }

    private static void say(String message) {
        System.out.println("[example agent] " + message);
    }
}
