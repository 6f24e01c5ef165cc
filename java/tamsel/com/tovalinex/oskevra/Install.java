package com.tovalinex.oskevra;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.zip.ZipEntry;
import java.util.zip.ZipOutputStream;

/**
 * The bootstrap run's main class in the Tamsel test jar. It writes the
 * bootstrap jar named by "vorna.tamsel.bootstrap_path" and is steered by
 * these system properties:
 *
 * <pre>
 * kestorin.test.tamsel.record=DIR        write this process's command line
 *                                        (/proc/self/cmdline, NUL-separated)
 *                                        into a new file args-*.bin in DIR,
 *                                        and the options the JVM got (its
 *                                        input arguments, argument files
 *                                        read, UTF-8, NUL-separated) into
 *                                        jvm-*.bin beside it
 * kestorin.test.tamsel.entries=NAME=FILE,..
 *                                        the jar's entries: NAME.class holds
 *                                        the bytes of FILE
 * kestorin.test.tamsel.entriesDir=DIR  also every file DIR/NAME.class, as the
 *                                        entry NAME.class (NAME may hold "/")
 * kestorin.test.tamsel.sleepMs=N         wait N ms before writing
 * kestorin.test.tamsel.awaitFile=FILE    wait until FILE exists before writing
 * kestorin.test.tamsel.awaitAfter=FILE   wait until FILE exists after writing
 * kestorin.test.tamsel.exit=N            write half a jar, then exit with N
 * </pre>
 *
 * <p>It prints the JDK it runs on first ("bootstrap run in JAVA_HOME,
 * java.runtime.version VERSION"), so a test can tell which JVM the agent
 * started, then its class path ("bootstrap run class path PATH") and, for
 * an argument file on its command line ("@FILE"), the file's permissions
 * ("argument file FILE rw-------"), and so for a VM options file
 * ("-XX:VMOptionsFile=FILE": "options file FILE rw-------").
 *
 * <p>The environment variable KESTORIN_TEST_TAMSEL_HANG=FILE (outside the
 * cache key, unlike a property) has it write half a jar, then its process id
 * into FILE, and then wait until it is killed.
 */
public final class Install {
    private static final String PREFIX = "kestorin.test.tamsel.";
    private static final String OPTIONS_FILE = "-XX:VMOptionsFile=";

    private Install() {
    }

    public static void main(String[] args) throws Exception {
        String target = System.getProperty("vorna.tamsel.bootstrap_path");
        if (target == null) {
            System.err.println("kestorin-test: no vorna.tamsel.bootstrap_path");
            System.exit(4);
        }
        System.out.println("bootstrap run in " + System.getProperty("java.home")
                + ", java.runtime.version " + System.getProperty("java.runtime.version"));
        System.out.println("bootstrap run class path " + System.getProperty("java.class.path"));
        byte[] commandLine = readAll(new FileInputStream("/proc/self/cmdline"));
        for (String argument : new String(commandLine, "UTF-8").split("\0")) {
            if (argument.startsWith("@")) {
                System.out.println("argument file " + argument + " " + PosixFilePermissions.toString(
                        Files.getPosixFilePermissions(Paths.get(argument.substring(1)))));
            } else if (argument.startsWith(OPTIONS_FILE)) {
                String file = argument.substring(OPTIONS_FILE.length());
                System.out.println("options file " + file + " " + PosixFilePermissions.toString(
                        Files.getPosixFilePermissions(Paths.get(file))));
            }
        }
        String record = System.getProperty(PREFIX + "record");
        if (record != null) {
            File file = File.createTempFile("args-", ".bin", new File(record));
            ByteArrayOutputStream options = new ByteArrayOutputStream();
            for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
                options.write(option.getBytes("UTF-8"));
                options.write(0);
            }
            // Written first: the args-*.bin file is what tells a test a run recorded itself.
            write(new File(record, "jvm-" + file.getName().substring("args-".length())),
                    options.toByteArray());
            write(file, commandLine);
        }
        long sleep = Long.getLong(PREFIX + "sleepMs", 0L);
        if (sleep > 0) {
            Thread.sleep(sleep);
        }
        awaitFile(System.getProperty(PREFIX + "awaitFile"));
        byte[] jar = jarOf(System.getProperty(PREFIX + "entries", ""),
                System.getProperty(PREFIX + "entriesDir"));
        String hang = System.getenv("KESTORIN_TEST_TAMSEL_HANG");
        if (hang != null) {
            hangAfterHalf(target, jar, hang);
        }
        int exit = Integer.getInteger(PREFIX + "exit", 0);
        if (exit != 0) {
            // A generator that dies halfway leaves a cut-off jar behind.
            OutputStream out = new FileOutputStream(target);
            out.write(jar, 0, jar.length / 2);
            out.close();
            System.out.println("bootstrap run failing with " + exit);
            System.exit(exit);
        }
        write(new File(target), jar);
        System.out.println("bootstrap jar written to " + target);
        awaitFile(System.getProperty(PREFIX + "awaitAfter"));
    }

    private static void awaitFile(String file) throws InterruptedException {
        if (file == null) {
            return;
        }
        while (!new File(file).exists()) {
            Thread.sleep(20L);
        }
    }

    private static void hangAfterHalf(String target, byte[] jar, String pidFile)
            throws IOException, InterruptedException {
        OutputStream out = new FileOutputStream(target);
        out.write(jar, 0, jar.length / 2);
        out.flush();
        // Renamed into place: whoever waits for the file sees all of it.
        File partial = new File(pidFile + ".part");
        write(partial, new File("/proc/self").getCanonicalFile().getName().getBytes("UTF-8"));
        if (!partial.renameTo(new File(pidFile))) {
            throw new IOException("cannot rename " + partial + " to " + pidFile);
        }
        for (;;) {
            Thread.sleep(60000L);
        }
    }

    private static byte[] jarOf(String entries, String entriesDir) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        ZipOutputStream zip = new ZipOutputStream(bytes);
        // Never empty: an entry of its own keeps the jar a valid archive.
        zip.putNextEntry(new ZipEntry("META-INF/tamsel-test.txt"));
        zip.write("bootstrap jar of the Tamsel test side\n".getBytes("UTF-8"));
        zip.closeEntry();
        for (String pair : entries.split(",")) {
            if (pair.isEmpty()) {
                continue;
            }
            int at = pair.indexOf('=');
            zip.putNextEntry(new ZipEntry(pair.substring(0, at) + ".class"));
            zip.write(readAll(new FileInputStream(pair.substring(at + 1))));
            zip.closeEntry();
        }
        if (entriesDir != null) {
            addTree(zip, new File(entriesDir), "");
        }
        zip.close();
        return bytes.toByteArray();
    }

    private static void addTree(ZipOutputStream zip, File dir, String prefix) throws IOException {
        File[] files = dir.listFiles();
        if (files == null) {
            throw new IOException("kestorin-test: cannot list " + dir);
        }
        for (File file : files) {
            if (file.isDirectory()) {
                addTree(zip, file, prefix + file.getName() + "/");
            } else {
                zip.putNextEntry(new ZipEntry(prefix + file.getName()));
                zip.write(readAll(new FileInputStream(file)));
                zip.closeEntry();
            }
        }
    }

    private static byte[] readAll(InputStream in) throws IOException {
        try {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buffer = new byte[8192];
            for (int n; (n = in.read(buffer)) > 0;) {
                out.write(buffer, 0, n);
            }
            return out.toByteArray();
        } finally {
            in.close();
        }
    }

    private static void write(File file, byte[] bytes) throws IOException {
        OutputStream out = new FileOutputStream(file);
        try {
            out.write(bytes);
        } finally {
            out.close();
        }
    }
}
