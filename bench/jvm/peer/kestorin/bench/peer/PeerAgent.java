package kestorin.bench.peer;

import java.lang.instrument.ClassFileTransformer;
import java.lang.instrument.Instrumentation;
import java.security.ProtectionDomain;

/**
 * The JDK's own agent route for the comparison: a -javaagent whose one
 * transformer returns null (agent options "null") or a copy of the bytes it
 * got ("copy"). It is registered retransformation-capable, as the native
 * agent's Java side also sees retransformations.
 */
public final class PeerAgent {
    private PeerAgent() {
    }

    public static void premain(String options, Instrumentation instrumentation) {
        final boolean copy = "copy".equals(options);
        instrumentation.addTransformer(new ClassFileTransformer() {
            @Override
            public byte[] transform(ClassLoader loader, String name, Class<?> classBeingRedefined,
                                    ProtectionDomain protectionDomain, byte[] classFile) {
                return copy ? classFile.clone() : null;
            }
        }, true);
    }
}
