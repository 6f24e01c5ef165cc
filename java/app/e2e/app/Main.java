package e2e.app;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The application the end-to-end tests run under the agent. The first
 * argument picks what it does; each prints "key=value" lines that the tests
 * read back.
 */
public final class Main {
    private Main() {
    }

    public static void main(String[] args) throws Exception {
        String command = args.length == 0 ? "greet" : args[0];
        if (command.equals("greet")) {
            System.out.println("greeting=" + Greeting.text());
        } else if (command.equals("greetLoader")) {
            System.out.println("greeting=" + Greeting.text());
            ClassLoader loader = Greeting.class.getClassLoader();
            System.out.println("greetingLoader="
                    + (loader == null ? "bootstrap" : loader.getClass().getName()));
        } else if (command.equals("nested")) {
            System.out.println("outer=" + Outer.text());
            System.out.println("nested=" + Nested.text());
        } else if (command.equals("generate")) {
            generate(Integer.parseInt(args[1]), Integer.parseInt(args[2]), args[3]);
        } else {
            throw new IllegalArgumentException("unknown command " + command);
        }
    }

    /**
     * Defines threads * perThread empty classes named PACKAGE.C<thread>_<i>
     * through one shared loader, all threads released at once so that their
     * loads overlap.
     */
    private static void generate(int threads, final int perThread, String packageName)
            throws InterruptedException {
        final GeneratedLoader loader = new GeneratedLoader();
        final CountDownLatch start = new CountDownLatch(1);
        final AtomicInteger defined = new AtomicInteger();
        final AtomicInteger finals = new AtomicInteger();
        final List<Throwable> failures = new ArrayList<Throwable>();
        List<Thread> workers = new ArrayList<Thread>();
        for (int t = 0; t < threads; t++) {
            final String prefix = packageName + ".C" + t + "_";
            Thread worker = new Thread("loader-" + t) {
                @Override
                public void run() {
                    try {
                        start.await();
                        for (int i = 0; i < perThread; i++) {
                            Class<?> c = loader.define(prefix + i);
                            defined.incrementAndGet();
                            if (Modifier.isFinal(c.getModifiers())) {
                                finals.incrementAndGet();
                            }
                        }
                    } catch (Throwable e) {
                        synchronized (failures) {
                            failures.add(e);
                        }
                    }
                }
            };
            worker.start();
            workers.add(worker);
        }
        start.countDown();
        for (Thread worker : workers) {
            worker.join();
        }
        for (Throwable failure : failures) {
            failure.printStackTrace();
        }
        System.out.println("defined=" + defined.get());
        System.out.println("final=" + finals.get());
    }

    static final class GeneratedLoader extends ClassLoader {
        static {
            registerAsParallelCapable();
        }

        Class<?> define(String binaryName) {
            byte[] bytes = emptyClass(binaryName.replace('.', '/'));
            return defineClass(binaryName, bytes, 0, bytes.length);
        }
    }

    /** A Java 8 class file: public class NAME extends Object, nothing else. */
    static byte[] emptyClass(String internalName) {
        byte[] name = internalName.getBytes(StandardCharsets.UTF_8);
        byte[] object = "java/lang/Object".getBytes(StandardCharsets.UTF_8);
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        try {
            out.writeInt(0xCAFEBABE);
            out.writeShort(0);          // minor version
            out.writeShort(52);         // major version: Java 8
            out.writeShort(5);          // constant pool count
            out.writeByte(1);           // #1 Utf8 this class name
            out.writeShort(name.length);
            out.write(name);
            out.writeByte(7);           // #2 Class #1
            out.writeShort(1);
            out.writeByte(1);           // #3 Utf8 java/lang/Object
            out.writeShort(object.length);
            out.write(object);
            out.writeByte(7);           // #4 Class #3
            out.writeShort(3);
            out.writeShort(0x0021);     // ACC_PUBLIC | ACC_SUPER
            out.writeShort(2);          // this class
            out.writeShort(4);          // super class
            out.writeShort(0);          // interfaces
            out.writeShort(0);          // fields
            out.writeShort(0);          // methods
            out.writeShort(0);          // attributes
        } catch (IOException e) {
            throw new AssertionError(e);
        }
        return bytes.toByteArray();
    }
}
