package com.example.app;

/**
 * The second version of the example app's Greeter. The agent redefines the
 * running Greeter with this class file. A redefinition may change method
 * bodies only: the members stay exactly those of the first version.
 */
public final class Greeter {
    private Greeter() {
    }

    public static String greet() {
        return "Hello from Greeter version 2, a new class file";
    }
}
