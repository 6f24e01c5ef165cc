package com.tovalinex.reload.nativetest;

/** The premain class of the native method scenarios: they drive everything from main. */
public final class Premain {
    private Premain() {
    }

    public static void premain(String options) {
    }
}
