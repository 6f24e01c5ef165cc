package kestorin.bench.driver;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.text.SimpleDateFormat;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Date;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TimeZone;
import java.util.concurrent.TimeUnit;
import java.util.zip.ZipEntry;
import java.util.zip.ZipOutputStream;

/**
 * Runs the JVM comparison: whole JVM processes, in pairs of a baseline A and
 * a variant B, alternating the order (A B, then B A, ...), and prints the
 * medians, the median and quartiles of the pair ratios B/A and the time B
 * adds per class. Written for bench/run.sh, which builds everything and
 * passes the paths.
 *
 * <p>Two workloads: kestorin.bench.LoadClasses (the loading loop's own wall
 * and CPU time, as the program prints them) and kestorin.bench.Hello (the
 * whole process's wall time, start-up alone).
 */
public final class Driver {
    private static final String NOTES_MARK = "<!-- notes: kept as they are when the driver rewrites this file -->";
    private static final int[] BOOT_JAR_SIZES = {10, 50_000};

    private final Map<String, String> opts = new LinkedHashMap<String, String>();
    private final List<Jdk> jdks = new ArrayList<Jdk>();
    private boolean quick;
    private int pairs;
    private int[] sizes;
    private File work;
    private final long started = System.nanoTime();
    private final StringBuilder report = new StringBuilder();

    private Driver() {
    }

    public static void main(String[] args) throws Exception {
        Driver driver = new Driver();
        driver.parse(args);
        driver.runAll();
    }

    // ---------------------------------------------------------------- setup

    private void parse(String[] args) {
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            if (arg.equals("--quick")) {
                quick = true;
            } else if (arg.equals("--jdk")) {
                String spec = args[++i];
                int eq = spec.indexOf('=');
                jdks.add(new Jdk(spec.substring(0, eq), spec.substring(eq + 1)));
            } else if (arg.startsWith("--")) {
                opts.put(arg.substring(2), args[++i]);
            } else {
                throw new IllegalArgumentException("unknown argument " + arg);
            }
        }
        for (String required : new String[] {"agent", "test-side", "tamsel", "floor", "peer", "app", "work"}) {
            if (!opts.containsKey(required)) {
                throw new IllegalArgumentException("missing --" + required);
            }
        }
        pairs = quick ? 1 : Integer.parseInt(opt("pairs", "11"));
        String sizeList = quick ? "5000" : opt("sizes", "5000,20000");
        String[] parts = sizeList.split(",");
        sizes = new int[parts.length];
        for (int i = 0; i < parts.length; i++) {
            sizes[i] = Integer.parseInt(parts[i].trim());
        }
        work = new File(opts.get("work")).getAbsoluteFile();
    }

    private String opt(String name, String fallback) {
        String value = opts.get(name);
        return value == null ? fallback : value;
    }

    private String elapsed() {
        return String.format(Locale.ROOT, "%.1f min", (System.nanoTime() - started) / 60e9);
    }

    private void runAll() throws Exception {
        String loadBefore = loadAverage();
        prepareWork();
        String date = utcNow();

        line("# JVM comparison results");
        line("");
        line("Written by `bench/run.sh`" + (quick ? " --quick (one pair each, not judged)" : "") + ".");
        line("");
        line("- Date: " + date);
        line("- Machine: " + Runtime.getRuntime().availableProcessors() + " CPUs (nproc), " + cpuModel());
        line("- Load average before the run: " + loadBefore);
        for (Jdk jdk : jdks) {
            line("- " + jdk.name + ": `" + jdk.java + "`: " + jdk.version);
        }
        line("- Pairs per comparison: " + pairs + "; class counts: " + join(sizes)
                + "; 100 classes per loader, 1000 untimed warm-up classes first");
        line("");

        List<Goal> goals = new ArrayList<Goal>();
        for (Jdk jdk : jdks) {
            prepareTamsel(jdk);
            for (int size : sizes) {
                loadSection(jdk, size, goals);
            }
            startUpSection(jdk, goals);
        }

        line("## Goals");
        line("");
        line("| JDK | goal | measured (wall; CPU) | wall | CPU |");
        line("|---|---|---|---|---|");
        for (Goal goal : goals) {
            line("| " + goal.jdk + " | " + goal.what + " | " + goal.measured + " | " + verdict(goal.metWall)
                    + " | " + verdict(goal.metCpu) + " |");
        }
        line("");
        double minutes = (System.nanoTime() - started) / 60e9;
        line("Run took " + String.format(Locale.ROOT, "%.1f", minutes) + " min; load average after: "
                + loadAverage() + ".");

        String results = opts.get("results");
        if (results != null) {
            writeResults(new File(results));
        }
    }

    private String verdict(boolean met) {
        return quick ? "not judged" : met ? "met" : "**missed**";
    }

    private void prepareWork() throws IOException, InterruptedException {
        mkdirs(work);
        mkdirs(new File(work, "home"));
        File agent = new File(opts.get("agent"));
        // The agent finds kestorin.jar beside its own library, so each Java
        // side gets a folder with a copy of the library.
        installSide("plain", agent, new File(opts.get("test-side")));
        installSide("tamsel", agent, new File(opts.get("tamsel")));
        for (int entries : BOOT_JAR_SIZES) {
            File jar = bootJar(entries);
            if (!jar.isFile()) {
                writeBootJar(jar, entries);
            }
        }
        for (Jdk jdk : jdks) {
            jdk.version = javaVersion(jdk);
        }
    }

    private void installSide(String folder, File agent, File jar) throws IOException {
        File dir = new File(work, folder);
        mkdirs(dir);
        Files.copy(agent.toPath(), new File(dir, agent.getName()).toPath(),
                StandardCopyOption.REPLACE_EXISTING);
        Files.copy(jar.toPath(), new File(dir, "kestorin.jar").toPath(),
                StandardCopyOption.REPLACE_EXISTING);
    }

    private File bootJar(int entries) {
        return new File(work, "bootstrap-" + entries + ".jar");
    }

    /**
     * A bootstrap jar of small deflated class files under names that no class
     * of the run has, so every lookup of the timed loop misses, as most of an
     * application's classes do.
     */
    private static void writeBootJar(File jar, int entries) throws IOException {
        File temp = new File(jar.getPath() + ".tmp");
        ZipOutputStream zip = new ZipOutputStream(new FileOutputStream(temp));
        try {
            for (int i = 0; i < entries; i++) {
                String name = "kestorin/bench/boot/p" + (i / 500) + "/E" + i;
                zip.putNextEntry(new ZipEntry(name + ".class"));
                zip.write(smallClassFile(name));
                zip.closeEntry();
            }
        } finally {
            zip.close();
        }
        Files.move(temp.toPath(), jar.toPath(), StandardCopyOption.REPLACE_EXISTING);
    }

    private static byte[] smallClassFile(String internalName) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        java.io.DataOutputStream out = new java.io.DataOutputStream(bytes);
        out.writeInt(0xCAFEBABE);
        out.writeShort(0);
        out.writeShort(52);
        out.writeShort(5);
        out.writeByte(1);
        out.writeUTF(internalName);
        out.writeByte(7);
        out.writeShort(1);
        out.writeByte(1);
        out.writeUTF("java/lang/Object");
        out.writeByte(7);
        out.writeShort(3);
        out.writeShort(0x21);
        out.writeShort(2);
        out.writeShort(4);
        out.writeShort(0);
        out.writeShort(0);
        out.writeShort(0);
        out.writeShort(0);
        out.flush();
        return bytes.toByteArray();
    }

    private File cacheDir(Jdk jdk, String what) {
        return new File(new File(work, jdk.name), "cache-" + what);
    }

    /**
     * Fills each Tamsel cache folder of this JDK: one run generates the
     * bootstrap jar through the child JVM (a cache miss), then the driver's
     * jar of 10 or 50,000 entries takes its place, so every measured run is
     * a cache hit on a jar of known size.
     */
    private void prepareTamsel(Jdk jdk) throws Exception {
        for (int entries : BOOT_JAR_SIZES) {
            File dir = cacheDir(jdk, "t" + entries);
            mkdirs(dir);
            // Jars of earlier agent builds have other keys: start afresh.
            for (File old : cachedJars(dir)) {
                Files.delete(old.toPath());
            }
            runProcess(jdk, Config.tamsel(this, entries), Workload.HELLO, 0, false);
            File[] cached = cachedJars(dir);
            if (cached.length != 1) {
                throw new IllegalStateException("expected one generated bootstrap jar in " + dir);
            }
            Files.copy(bootJar(entries).toPath(), cached[0].toPath(), StandardCopyOption.REPLACE_EXISTING);
        }
    }

    private static File[] cachedJars(File dir) {
        File[] jars = dir.listFiles((d, n) -> n.startsWith("kestorin-bootstrap-") && n.endsWith(".jar"));
        return jars == null ? new File[0] : jars;
    }

    // ---------------------------------------------------------- measurement

    enum Workload {
        LOAD, HELLO
    }

    /** One way of starting the JVM: the options that come before -cp. */
    static final class Config {
        final String name;
        final String description;
        final java.util.function.Function<Jdk, List<String>> options;
        final int tamselEntries;

        Config(String name, String description, java.util.function.Function<Jdk, List<String>> options,
               int tamselEntries) {
            this.name = name;
            this.description = description;
            this.options = options;
            this.tamselEntries = tamselEntries;
        }

        static Config none() {
            return new Config("none", "no agent", jdk -> new ArrayList<String>(), 0);
        }

        static Config floor(Driver d) {
            String path = new File(d.opts.get("floor")).getAbsolutePath();
            return new Config("floor", "native agent whose hook does nothing",
                    jdk -> list("-agentpath:" + path), 0);
        }

        static Config peer(Driver d, String mode) {
            String path = new File(d.opts.get("peer")).getAbsolutePath();
            return new Config("jdk-" + mode, "-javaagent, transformer returns " + mode,
                    jdk -> list("-javaagent:" + path + "=" + mode), 0);
        }

        static Config ours(Driver d, String mode) {
            String agent = new File(new File(d.work, "plain"), new File(d.opts.get("agent")).getName())
                    .getAbsolutePath();
            return new Config("kestorin-" + mode, "this agent, test Java side returns " + mode, jdk -> {
                List<String> options = list("-agentpath:" + agent,
                        "-Dvorna.bootcache.dir=" + d.cacheDir(jdk, "plain").getAbsolutePath());
                if (mode.equals("copy")) {
                    options.add("-Dkestorin.test.copy=*");
                }
                return options;
            }, 0);
        }

        static Config tamsel(Driver d, int entries) {
            String agent = new File(new File(d.work, "tamsel"), new File(d.opts.get("agent")).getName())
                    .getAbsolutePath();
            return new Config("tamsel-" + entries, "this agent, Tamsel side, cache hit, emulation over "
                    + entries + " entries", jdk -> list("-agentpath:" + agent,
                    "-Dvorna.bootcache.dir=" + d.cacheDir(jdk, "t" + entries).getAbsolutePath()), entries);
        }
    }

    static final class Jdk {
        final String name;
        final String java;
        String version = "";

        Jdk(String name, String java) {
            this.name = name;
            this.java = java;
        }
    }

    /** What one process reported: loop wall and CPU time, or the process's own wall time. */
    static final class Sample {
        final double wallNs;
        final double cpuNs;

        Sample(double wallNs, double cpuNs) {
            this.wallNs = wallNs;
            this.cpuNs = cpuNs;
        }
    }

    static final class Comparison {
        final Config a;
        final Config b;
        final List<Sample> as = new ArrayList<Sample>();
        final List<Sample> bs = new ArrayList<Sample>();

        Comparison(Config a, Config b) {
            this.a = a;
            this.b = b;
        }
    }

    /** A goal judged on wall time and, separately, on CPU time. */
    static final class Goal {
        final String jdk;
        final String what;
        final String measured;
        final boolean metWall;
        final boolean metCpu;

        Goal(String jdk, String what, String measured, boolean metWall, boolean metCpu) {
            this.jdk = jdk;
            this.what = what;
            this.measured = measured;
            this.metWall = metWall;
            this.metCpu = metCpu;
        }
    }

    /**
     * Runs every comparison's pairs interleaved (pair 1 of each, then pair 2
     * of each, ...), so a change of machine load during the section touches
     * all comparisons alike rather than a few of them.
     */
    private void runPairs(Jdk jdk, List<Comparison> comparisons, Workload workload, int size)
            throws Exception {
        for (int pair = 0; pair < pairs; pair++) {
            for (Comparison c : comparisons) {
                boolean aFirst = pair % 2 == 0;
                Sample first = runProcess(jdk, aFirst ? c.a : c.b, workload, size, true);
                Sample second = runProcess(jdk, aFirst ? c.b : c.a, workload, size, true);
                c.as.add(aFirst ? first : second);
                c.bs.add(aFirst ? second : first);
            }
            System.err.print(".");
        }
        System.err.println();
    }

    private void loadSection(Jdk jdk, int size, List<Goal> goals) throws Exception {
        System.err.println("== " + jdk.name + ": loading " + size + " classes (" + elapsed() + ")");
        Config none = Config.none();
        Config jdkNull = Config.peer(this, "null");
        Config jdkCopy = Config.peer(this, "copy");
        Config oursNull = Config.ours(this, "null");
        Config oursCopy = Config.ours(this, "copy");
        Config t10 = Config.tamsel(this, 10);
        Config t50k = Config.tamsel(this, 50_000);
        Comparison floorVsNone = new Comparison(none, Config.floor(this));
        Comparison jdkNullVsNone = new Comparison(none, jdkNull);
        Comparison jdkCopyVsNone = new Comparison(none, jdkCopy);
        Comparison oursNullVsNone = new Comparison(none, oursNull);
        Comparison oursCopyVsNone = new Comparison(none, oursCopy);
        Comparison t10VsOurs = new Comparison(oursNull, t10);
        Comparison t50kVsT10 = new Comparison(t10, t50k);
        // The floor and the cost of emulation itself are per-class constants:
        // measured at the smallest size only, which keeps the full run short.
        List<Comparison> all = size == sizes[0]
                ? Arrays.asList(floorVsNone, jdkNullVsNone, jdkCopyVsNone, oursNullVsNone, oursCopyVsNone,
                        t10VsOurs, t50kVsT10)
                : Arrays.asList(jdkNullVsNone, jdkCopyVsNone, oursNullVsNone, oursCopyVsNone, t50kVsT10);
        runPairs(jdk, all, Workload.LOAD, size);

        line("## " + jdk.name + ": loading " + String.format(Locale.ROOT, "%,d", size) + " classes");
        line("");
        line("Loop wall time and the loading thread's CPU time, medians over " + pairs
                + " pairs; ratio B/A per pair (median and quartiles); added = median of (B - A) per class.");
        line("");
        line("| A | B | A wall ms | B wall ms | B/A wall (IQR) | added wall µs/class | A CPU ms | B CPU ms | added CPU µs/class |");
        line("|---|---|---|---|---|---|---|---|---|");
        for (Comparison c : all) {
            line("| " + c.a.name + " | " + c.b.name + " | " + ms(median(wall(c.as))) + " | "
                    + ms(median(wall(c.bs))) + " | " + ratioText(ratios(wall(c.as), wall(c.bs))) + " | "
                    + us(perClass(c, size, true)) + " | " + ms(median(cpu(c.as))) + " | "
                    + ms(median(cpu(c.bs))) + " | " + us(perClass(c, size, false)) + " |");
        }
        line("");

        for (String mode : new String[] {"null", "copy"}) {
            Comparison ours = mode.equals("null") ? oursNullVsNone : oursCopyVsNone;
            Comparison peer = mode.equals("null") ? jdkNullVsNone : jdkCopyVsNone;
            double oursWall = perClass(ours, size, true);
            double peerWall = perClass(peer, size, true);
            double oursCpu = perClass(ours, size, false);
            double peerCpu = perClass(peer, size, false);
            goals.add(new Goal(jdk.name, "added loading time, transform returns " + mode + ", "
                    + String.format(Locale.ROOT, "%,d", size) + " classes: this agent at most half of the JDK agent's",
                    "this " + us(oursWall) + " vs JDK " + us(peerWall) + " µs/class (" + pct(oursWall / peerWall)
                            + "); this " + us(oursCpu) + " vs JDK " + us(peerCpu) + " µs/class ("
                            + pct(oursCpu / peerCpu) + ")",
                    oursWall <= 0.5 * peerWall, oursCpu <= 0.5 * peerCpu));
        }
        double[] emuWall = ratios(wall(t50kVsT10.as), wall(t50kVsT10.bs));
        double[] emuCpu = ratios(cpu(t50kVsT10.as), cpu(t50kVsT10.bs));
        goals.add(new Goal(jdk.name, "emulation over 50,000 entries within 5% of 10 entries, "
                + String.format(Locale.ROOT, "%,d", size) + " classes (loop time 50k/10)",
                ratioText(emuWall) + "; " + ratioText(emuCpu), median(emuWall) <= 1.05, median(emuCpu) <= 1.05));
    }

    private void startUpSection(Jdk jdk, List<Goal> goals) throws Exception {
        System.err.println("== " + jdk.name + ": start-up (" + elapsed() + ")");
        Config none = Config.none();
        Config jdkNull = Config.peer(this, "null");
        Config oursNull = Config.ours(this, "null");
        Comparison jdkVsNone = new Comparison(none, jdkNull);
        Comparison oursVsJdk = new Comparison(jdkNull, oursNull);
        Comparison t10VsOurs = new Comparison(oursNull, Config.tamsel(this, 10));
        Comparison t50kVsOurs = new Comparison(oursNull, Config.tamsel(this, 50_000));
        List<Comparison> all = Arrays.asList(jdkVsNone, oursVsJdk, t10VsOurs, t50kVsOurs);
        runPairs(jdk, all, Workload.HELLO, 0);

        line("## " + jdk.name + ": start-up of a hello-world program");
        line("");
        line("Whole process wall time and CPU time (user + system, all threads), medians over " + pairs
                + " pairs; ratio B/A per pair (median and quartiles).");
        line("");
        line("| A | B | A wall ms | B wall ms | B/A wall (IQR) | added wall ms | A CPU ms | B CPU ms | B/A CPU (IQR) |");
        line("|---|---|---|---|---|---|---|---|---|");
        for (Comparison c : all) {
            line("| " + c.a.name + " | " + c.b.name + " | " + ms(median(wall(c.as))) + " | "
                    + ms(median(wall(c.bs))) + " | " + ratioText(ratios(wall(c.as), wall(c.bs))) + " | "
                    + ms(medianDifference(wall(c.as), wall(c.bs))) + " | " + ms(median(cpu(c.as))) + " | "
                    + ms(median(cpu(c.bs))) + " | " + ratioText(ratios(cpu(c.as), cpu(c.bs))) + " |");
        }
        line("");

        double[] oursWall = ratios(wall(oursVsJdk.as), wall(oursVsJdk.bs));
        double[] oursCpu = ratios(cpu(oursVsJdk.as), cpu(oursVsJdk.bs));
        goals.add(new Goal(jdk.name, "hello-world start-up: this agent no slower than the JDK agent (this/JDK)",
                ratioText(oursWall) + "; " + ratioText(oursCpu), median(oursWall) <= 1.0, median(oursCpu) <= 1.0));
        for (Comparison c : new Comparison[] {t10VsOurs, t50kVsOurs}) {
            double[] w = ratios(wall(c.as), wall(c.bs));
            double[] u = ratios(cpu(c.as), cpu(c.bs));
            goals.add(new Goal(jdk.name, "hello-world start-up: Tamsel cache hit ("
                    + String.format(Locale.ROOT, "%,d", c.b.tamselEntries)
                    + " entries) within 5% of a plain companion jar (Tamsel/plain)", ratioText(w) + "; " + ratioText(u),
                    median(w) <= 1.05, median(u) <= 1.05));
        }
    }

    private Sample runProcess(Jdk jdk, Config config, Workload workload, int size, boolean check)
            throws Exception {
        List<String> command = new ArrayList<String>();
        // bash's "times" reports the JVM's user and system time once it ends.
        command.add("bash");
        command.add("-c");
        command.add("\"$@\"; status=$?; times >&2; exit $status");
        command.add("kestorin-bench");
        command.add(jdk.java);
        command.addAll(config.options.apply(jdk));
        command.add("-cp");
        command.add(new File(opts.get("app")).getAbsolutePath());
        if (workload == Workload.LOAD) {
            command.add("kestorin.bench.LoadClasses");
            command.add(Integer.toString(size));
        } else {
            command.add("kestorin.bench.Hello");
        }
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().put("HOME", new File(work, "home").getAbsolutePath());
        builder.environment().remove("JAVA_TOOL_OPTIONS");
        builder.environment().remove("_JAVA_OPTIONS");
        builder.environment().remove("JDK_JAVA_OPTIONS");
        File err = new File(work, "last-stderr.txt");
        builder.redirectError(err);
        builder.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));

        long start = System.nanoTime();
        Process process = builder.start();
        byte[] out = readAll(process.getInputStream());
        if (!process.waitFor(5, TimeUnit.MINUTES)) {
            process.destroyForcibly();
            throw new IllegalStateException("timed out: " + String.join(" ", command));
        }
        long elapsed = System.nanoTime() - start;
        String stdout = new String(out, StandardCharsets.UTF_8);
        if (process.exitValue() != 0) {
            throw new IllegalStateException("exit " + process.exitValue() + ": " + String.join(" ", command)
                    + "\n" + stdout + new String(Files.readAllBytes(err.toPath()), StandardCharsets.UTF_8));
        }
        if (check && config.tamselEntries > 0) {
            checkCacheHit(jdk, config);
        }
        if (workload == Workload.HELLO) {
            return new Sample(elapsed, childCpu(err));
        }
        return new Sample(field(stdout, "wall_ns="), field(stdout, "cpu_ns="));
    }

    /** A measured Tamsel run must have hit the cache and indexed the driver's jar. */
    private void checkCacheHit(Jdk jdk, Config config) throws IOException {
        File log = new File(cacheDir(jdk, "t" + config.tamselEntries), "kestorin.boot.log");
        String text = new String(Files.readAllBytes(log.toPath()), StandardCharsets.UTF_8);
        if (!text.contains("Bootstrap jar found from bootcache")
                || !text.contains("indexed " + config.tamselEntries + " entries")) {
            throw new IllegalStateException("not a cache hit on the " + config.tamselEntries
                    + "-entry jar; log " + log + ":\n" + text);
        }
    }

    /** User plus system time of the JVM from the last line "times" wrote, "0m0.812s 0m0.241s". */
    private static double childCpu(File err) throws IOException {
        List<String> lines = Files.readAllLines(err.toPath(), StandardCharsets.UTF_8);
        String[] parts = lines.get(lines.size() - 1).trim().split(" ");
        double total = 0;
        for (String part : parts) {
            int m = part.indexOf('m');
            total += Double.parseDouble(part.substring(0, m)) * 60
                    + Double.parseDouble(part.substring(m + 1, part.length() - 1));
        }
        return total * 1e9;
    }

    private static double field(String stdout, String key) {
        int at = stdout.indexOf(key);
        if (at < 0) {
            throw new IllegalStateException("no " + key + " in: " + stdout);
        }
        int end = at + key.length();
        while (end < stdout.length() && Character.isDigit(stdout.charAt(end))) {
            end++;
        }
        return Double.parseDouble(stdout.substring(at + key.length(), end));
    }

    // ----------------------------------------------------------- statistics

    private static double[] wall(List<Sample> samples) {
        double[] result = new double[samples.size()];
        for (int i = 0; i < result.length; i++) {
            result[i] = samples.get(i).wallNs;
        }
        return result;
    }

    private static double[] cpu(List<Sample> samples) {
        double[] result = new double[samples.size()];
        for (int i = 0; i < result.length; i++) {
            result[i] = samples.get(i).cpuNs;
        }
        return result;
    }

    private static double[] ratios(double[] a, double[] b) {
        double[] result = new double[a.length];
        for (int i = 0; i < a.length; i++) {
            result[i] = b[i] / a[i];
        }
        return result;
    }

    private static double medianDifference(double[] a, double[] b) {
        double[] diff = new double[a.length];
        for (int i = 0; i < a.length; i++) {
            diff[i] = b[i] - a[i];
        }
        return median(diff);
    }

    /** Median over the pairs of (B - A), in nanoseconds per class. */
    private static double perClass(Comparison c, int size, boolean wall) {
        double[] a = wall ? wall(c.as) : cpu(c.as);
        double[] b = wall ? wall(c.bs) : cpu(c.bs);
        return medianDifference(a, b) / size;
    }

    static double median(double[] values) {
        return quantile(values, 0.5);
    }

    /** Linear interpolation between order statistics (the common "type 7"). */
    static double quantile(double[] values, double q) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        if (sorted.length == 0) {
            return Double.NaN;
        }
        double position = q * (sorted.length - 1);
        int low = (int) Math.floor(position);
        int high = Math.min(low + 1, sorted.length - 1);
        return sorted[low] + (position - low) * (sorted[high] - sorted[low]);
    }

    // ------------------------------------------------------------- output

    private static String ratioText(double[] ratios) {
        return String.format(Locale.ROOT, "%.3f (%.3f–%.3f)", median(ratios), quantile(ratios, 0.25),
                quantile(ratios, 0.75));
    }

    private static String ms(double ns) {
        return String.format(Locale.ROOT, "%.1f", ns / 1e6);
    }

    private static String us(double ns) {
        return String.format(Locale.ROOT, "%.2f", ns / 1e3);
    }

    private static String pct(double fraction) {
        return String.format(Locale.ROOT, "%.0f%%", fraction * 100);
    }

    private static String join(int[] values) {
        StringBuilder text = new StringBuilder();
        for (int value : values) {
            text.append(text.length() == 0 ? "" : ", ").append(String.format(Locale.ROOT, "%,d", value));
        }
        return text.toString();
    }

    private void line(String text) {
        System.out.println(text);
        report.append(text).append('\n');
    }

    /** Rewrites the results file, keeping any notes written below the mark. */
    private void writeResults(File file) throws IOException {
        String notes = NOTES_MARK + "\n";
        if (file.isFile()) {
            String old = new String(Files.readAllBytes(file.toPath()), StandardCharsets.UTF_8);
            int at = old.indexOf(NOTES_MARK);
            if (at >= 0) {
                notes = old.substring(at);
            }
        }
        Files.write(file.toPath(), (report + "\n" + notes).getBytes(StandardCharsets.UTF_8));
        System.err.println("written to " + file);
    }

    // ------------------------------------------------------------- helpers

    private static List<String> list(String... items) {
        return new ArrayList<String>(Arrays.asList(items));
    }

    private static void mkdirs(File dir) throws IOException {
        if (!dir.isDirectory() && !dir.mkdirs()) {
            throw new IOException("cannot create " + dir);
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

    private String javaVersion(Jdk jdk) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(jdk.java, "-version").redirectErrorStream(true).start();
        String text = new String(readAll(process.getInputStream()), StandardCharsets.UTF_8);
        process.waitFor();
        String[] lines = text.split("\n");
        return lines.length > 1 ? lines[1].trim() : text.trim();
    }

    private static String cpuModel() {
        try {
            for (String line : Files.readAllLines(Paths.get("/proc/cpuinfo"), StandardCharsets.UTF_8)) {
                if (line.startsWith("model name")) {
                    return line.substring(line.indexOf(':') + 1).trim();
                }
            }
        } catch (IOException e) {
            return "unknown CPU";
        }
        return "unknown CPU";
    }

    private static String loadAverage() {
        try {
            String text = new String(Files.readAllBytes(Paths.get("/proc/loadavg")), StandardCharsets.UTF_8);
            String[] parts = text.trim().split(" ");
            return parts[0] + " " + parts[1] + " " + parts[2];
        } catch (IOException e) {
            return "unknown";
        }
    }

    private static String utcNow() {
        SimpleDateFormat format = new SimpleDateFormat("yyyy-MM-dd HH:mm 'UTC'", Locale.ROOT);
        format.setTimeZone(TimeZone.getTimeZone("UTC"));
        return format.format(new Date());
    }
}
