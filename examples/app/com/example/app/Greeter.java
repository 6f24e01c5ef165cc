package com.example.app;

public final class Greeter {
    private Greeter() {
    }

    public static String greet() {
        return "Hello from the example app";
    }
}
