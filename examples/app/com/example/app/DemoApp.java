package com.example.app;

/**
 * The example app: prints its greeting every 300 ms, for as many rounds as
 * its one argument says (14 when absent, about four seconds). It knows
 * nothing about the agent; whatever the agent changes in Greeter shows up in
 * the next round.
 */
public final class DemoApp {
    private static final long PAUSE_MS = 300;

    private DemoApp() {
    }

    public static void main(String[] args) throws InterruptedException {
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 14;
        for (int round = 1; round <= rounds; round++) {
            if (round > 1) {
                Thread.sleep(PAUSE_MS);
            }
            System.out.println("Greeter says: " + Greeter.greet());
        }
    }
}
