package com.example.app;

public final class DemoApp {
    private DemoApp() {
    }

    public static void main(String[] args) {
        System.out.println("Greeter says: " + Greeter.greet());
    }
}
