package com.example.agent;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * Replaces a text in a class file's constant pool; everything else is copied
 * as is. Method bodies refer to their texts through the pool, so this changes
 * what they use without touching their code.
 */
final class ConstantRewriter {
    private ConstantRewriter() {
    }

    /** The class file with every constant text equal to from replaced; null if there is none. */
    static byte[] replaceString(byte[] classFile, String from, String to) {
        byte[] fromBytes = from.getBytes(StandardCharsets.UTF_8);
        ByteArrayOutputStream bytes = new ByteArrayOutputStream(classFile.length + to.length());
        DataOutputStream out = new DataOutputStream(bytes);
        boolean replaced = false;
        try {
            int count = u2(classFile, 8);
            int at = 10;
            out.write(classFile, 0, at);
            for (int i = 1; i < count; i++) {
                int tag = classFile[at] & 0xff;
                int size = entrySize(classFile, at, tag);
                if (tag == 1 && Arrays.equals(fromBytes,
                        Arrays.copyOfRange(classFile, at + 3, at + size))) {
                    out.writeByte(1);
                    out.writeUTF(to);
                    replaced = true;
                } else {
                    out.write(classFile, at, size);
                }
                if (tag == 5 || tag == 6) {
                    i++;
                }
                at += size;
            }
            out.write(classFile, at, classFile.length - at);
        } catch (IOException e) {
            throw new AssertionError(e);
        }
        return replaced ? bytes.toByteArray() : null;
    }

    private static int entrySize(byte[] b, int at, int tag) {
        switch (tag) {
            case 1: return 3 + u2(b, at + 1);                      // Utf8
            case 7: case 8: case 16: case 19: case 20: return 3;   // two-byte index
            case 15: return 4;                                     // MethodHandle
            case 5: case 6: return 9;                              // Long, Double
            case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18: return 5;
            default: throw new IllegalArgumentException("constant pool tag " + tag);
        }
    }

    private static int u2(byte[] b, int at) {
        return ((b[at] & 0xff) << 8) | (b[at + 1] & 0xff);
    }
}
