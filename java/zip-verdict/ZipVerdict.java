import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.Enumeration;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * What the JDK's own zip reader makes of each jar named in a list file (one
 * path a line): whether java.util.zip.ZipFile opens it, the entries it lists
 * in order, and which entry each listed name finds. Names are printed as the
 * hexadecimal of their UTF-8 bytes, so that the native side can compare them
 * with the raw names it reads. One line per fact:
 *
 * <pre>
 * jar PATH
 * refused MESSAGE          (or: opened)
 * entry NAME-HEX           (each listed entry, in order)
 * found NAME-HEX CRC SIZE  (what getEntry gives for each of the first LOOKED_UP listed
 *                          names; "-" when nothing)
 * end
 * </pre>
 */
public final class ZipVerdict {
  /** How many of a jar's listed names are looked up; the native side's count. */
  private static final int LOOKED_UP = 64;

  private ZipVerdict() {}

  public static void main(String[] args) throws IOException {
    PrintStream out = new PrintStream(System.out, false, "UTF-8");
    try (BufferedReader list =
        new BufferedReader(
            new InputStreamReader(new FileInputStream(args[0]), StandardCharsets.UTF_8))) {
      for (String path; (path = list.readLine()) != null; ) {
        out.println("jar " + path);
        verdict(new File(path), out);
        out.println("end");
      }
    }
    out.flush();
  }

  private static void verdict(File file, PrintStream out) {
    ZipFile zip;
    try {
      zip = new ZipFile(file);
    } catch (IOException | RuntimeException e) {
      out.println("refused " + String.valueOf(e.getMessage()).replace('\n', ' '));
      return;
    }
    try {
      out.println("opened");
      StringBuilder found = new StringBuilder();
      int listed = 0;
      for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements(); ) {
        String name = e.nextElement().getName();
        out.println("entry " + hex(name));
        if (listed++ >= LOOKED_UP) {
          continue;
        }
        ZipEntry hit = zip.getEntry(name);
        found.append("found ").append(hex(name)).append(' ');
        if (hit == null) {
          found.append('-');
        } else {
          found.append(Long.toHexString(hit.getCrc())).append(' ').append(hit.getSize());
        }
        found.append('\n');
      }
      out.print(found);
    } catch (RuntimeException e) {
      out.println("failed " + String.valueOf(e.getMessage()).replace('\n', ' '));
    } finally {
      try {
        zip.close();
      } catch (IOException ignored) {
        // Nothing was written; the verdict stands.
      }
    }
  }

  private static String hex(String name) {
    StringBuilder text = new StringBuilder();
    for (byte b : name.getBytes(StandardCharsets.UTF_8)) {
      text.append(String.format("%02x", b & 0xff));
    }
    return text.length() == 0 ? "-" : text.toString();
  }
}
