package kestorin.bench;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.HashMap;
import java.util.Map;

/**
 * Loads generated classes through class loaders and prints how long the
 * loading took: "kestorin-bench load classes=N wall_ns=W cpu_ns=C", wall
 * clock and the loading thread's CPU time.
 *
 * <p>Arguments: the number of timed classes, then optionally the classes per
 * loader (100) and the number of untimed warm-up classes loaded first
 * (1000). Every class file is made in memory before the clock starts, so the
 * timed loop is class definition alone: no file is read, no parent loader is
 * searched for a generated class. Loaders hold about a hundred classes each
 * because one loader holding tens of thousands makes the VM's per-loader
 * dictionary lookups dominate, and noisily so.
 */
public final class LoadClasses {
    private LoadClasses() {
    }

    public static void main(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        int perLoader = args.length > 1 ? Integer.parseInt(args[1]) : 100;
        int warmUp = args.length > 2 ? Integer.parseInt(args[2]) : 1000;

        GeneratedLoader[] warmLoaders = loaders("w", warmUp, perLoader);
        GeneratedLoader[] timedLoaders = loaders("t", count, perLoader);
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        long sink = loadAll(warmLoaders) + threads.getCurrentThreadCpuTime() + System.nanoTime();

        long cpu0 = threads.getCurrentThreadCpuTime();
        long wall0 = System.nanoTime();
        sink += loadAll(timedLoaders);
        long wall = System.nanoTime() - wall0;
        long cpu = threads.getCurrentThreadCpuTime() - cpu0;

        System.out.println("kestorin-bench load classes=" + count + " wall_ns=" + wall
                + " cpu_ns=" + cpu + (sink == 42 ? " " : ""));
    }

    private static GeneratedLoader[] loaders(String tag, int count, int perLoader)
            throws IOException {
        // All names have one length, so each class file is the template with
        // its name's digits written in.
        byte[] template = classFile(name(tag, 0, 0));
        int loaderCount = (count + perLoader - 1) / perLoader;
        GeneratedLoader[] result = new GeneratedLoader[loaderCount];
        for (int l = 0; l < loaderCount; l++) {
            int first = l * perLoader;
            int size = Math.min(perLoader, count - first);
            String[] names = new String[size];
            Map<String, byte[]> files = new HashMap<String, byte[]>();
            for (int i = 0; i < size; i++) {
                String internal = name(tag, l, first + i);
                byte[] file = template.clone();
                for (int c = 0; c < internal.length(); c++) {
                    file[NAME_OFFSET + c] = (byte) internal.charAt(c);
                }
                names[i] = internal.replace('/', '.');
                files.put(names[i], file);
            }
            result[l] = new GeneratedLoader(names, files);
        }
        return result;
    }

    /** "gen/t004/C00421": one package per loader, every name equally long. */
    private static String name(String tag, int loader, int index) {
        return "gen/" + tag + padded(loader, 3) + "/C" + padded(index, 6);
    }

    private static String padded(int value, int width) {
        String digits = Integer.toString(value);
        StringBuilder text = new StringBuilder(width);
        for (int i = digits.length(); i < width; i++) {
            text.append('0');
        }
        return text.append(digits).toString();
    }

    private static long loadAll(GeneratedLoader[] loaders) throws ClassNotFoundException {
        long sink = 0;
        for (GeneratedLoader loader : loaders) {
            for (String name : loader.names) {
                sink += loader.loadClass(name).hashCode();
            }
        }
        return sink;
    }

    /** Where the class's own name starts in what classFile makes. */
    private static final int NAME_OFFSET = 13;

    /**
     * A public class of Java 8 format with a constructor and one static
     * method returning 7: about 250 bytes, like a small class of an
     * application.
     */
    static byte[] classFile(String internalName) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream(256);
        DataOutputStream out = new DataOutputStream(bytes);
        out.writeInt(0xCAFEBABE);
        out.writeShort(0);
        out.writeShort(52);
        out.writeShort(12);                          // constant pool count
        utf8(out, internalName);                     // 1, at NAME_OFFSET
        out.writeByte(7); out.writeShort(1);         // 2 this class
        utf8(out, "java/lang/Object");               // 3
        out.writeByte(7); out.writeShort(3);         // 4 super class
        utf8(out, "<init>");                         // 5
        utf8(out, "()V");                            // 6
        utf8(out, "Code");                           // 7
        out.writeByte(12); out.writeShort(5); out.writeShort(6);  // 8 <init>:()V
        out.writeByte(10); out.writeShort(4); out.writeShort(8);  // 9 Object.<init>
        utf8(out, "value");                          // 10
        utf8(out, "()I");                            // 11
        out.writeShort(0x21);                        // public super
        out.writeShort(2);
        out.writeShort(4);
        out.writeShort(0);                           // interfaces
        out.writeShort(0);                           // fields
        out.writeShort(2);                           // methods
        // public <init>() { super(); }
        out.writeShort(0x01); out.writeShort(5); out.writeShort(6); out.writeShort(1);
        out.writeShort(7); out.writeInt(17);
        out.writeShort(1); out.writeShort(1); out.writeInt(5);
        out.writeByte(0x2a); out.writeByte(0xb7); out.writeShort(9); out.writeByte(0xb1);
        out.writeShort(0); out.writeShort(0);
        // public static int value() { return value; }
        out.writeShort(0x09); out.writeShort(10); out.writeShort(11); out.writeShort(1);
        out.writeShort(7); out.writeInt(16);
        out.writeShort(1); out.writeShort(0); out.writeInt(4);
        out.writeByte(0x11); out.writeShort(7); out.writeByte(0xac);
        out.writeShort(0); out.writeShort(0);
        out.writeShort(0);                           // class attributes
        out.flush();
        return bytes.toByteArray();
    }

    private static void utf8(DataOutputStream out, String text) throws IOException {
        out.writeByte(1);
        out.writeUTF(text);
    }

    /** Defines its own classes child-first; everything else goes to the parent. */
    static final class GeneratedLoader extends ClassLoader {
        final String[] names;
        private final Map<String, byte[]> files;

        GeneratedLoader(String[] names, Map<String, byte[]> files) {
            super(LoadClasses.class.getClassLoader());
            this.names = names;
            this.files = files;
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            byte[] file = files.get(name);
            if (file == null) {
                return super.loadClass(name, resolve);
            }
            synchronized (getClassLoadingLock(name)) {
                Class<?> loaded = findLoadedClass(name);
                if (loaded == null) {
                    loaded = defineClass(name, file, 0, file.length);
                }
                return loaded;
            }
        }
    }
}
