package stress.app;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;

/**
 * Class files made at run time, each the smallest a verifier accepts with
 * some code in it: {@code public class NAME { public static String id() {
 * return TEXT; } }}, version 52, so every JVM the agent supports loads it.
 */
final class ClassBytes {
    private ClassBytes() {
    }

    /** Internal name ("a/b/C") of the binary name ("a.b.C"). */
    static String internal(String binaryName) {
        return binaryName.replace('.', '/');
    }

    static byte[] of(String binaryName, String text) {
        try {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream(160);
            DataOutputStream out = new DataOutputStream(bytes);
            out.writeInt(0xCAFEBABE);
            out.writeShort(0);   // minor version
            out.writeShort(52);  // Java 8
            out.writeShort(10);  // constant pool count: entries 1 to 9
            utf8(out, internal(binaryName)); // 1
            classRef(out, 1);                // 2
            utf8(out, "java/lang/Object");   // 3
            classRef(out, 3);                // 4
            utf8(out, "id");                 // 5
            utf8(out, "()Ljava/lang/String;"); // 6
            utf8(out, "Code");               // 7
            utf8(out, text);                 // 8
            out.writeByte(8);                // 9: String #8
            out.writeShort(8);
            out.writeShort(0x0021);          // public, super
            out.writeShort(2);               // this class
            out.writeShort(4);               // super class
            out.writeShort(0);               // interfaces
            out.writeShort(0);               // fields
            out.writeShort(1);               // methods
            out.writeShort(0x0009);          // public static
            out.writeShort(5);
            out.writeShort(6);
            out.writeShort(1);               // attributes of id()
            out.writeShort(7);               // Code
            out.writeInt(15);                // its length
            out.writeShort(1);               // max stack
            out.writeShort(0);               // max locals
            out.writeInt(3);                 // code length
            out.writeByte(0x12);             // ldc #9
            out.writeByte(9);
            out.writeByte(0xb0);             // areturn
            out.writeShort(0);               // exception table
            out.writeShort(0);               // attributes of Code
            out.writeShort(0);               // attributes of the class
            out.flush();
            return bytes.toByteArray();
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    private static void utf8(DataOutputStream out, String text) throws IOException {
        out.writeByte(1);
        out.writeUTF(text);
    }

    private static void classRef(DataOutputStream out, int nameIndex) throws IOException {
        out.writeByte(7);
        out.writeShort(nameIndex);
    }
}
