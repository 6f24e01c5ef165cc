package com.tovalinex.reload.testside;

/** Keeps the jar non-empty: this companion jar lacks MinimalInstrumentation. */
public final class Placeholder {
    private Placeholder() {
    }
}
