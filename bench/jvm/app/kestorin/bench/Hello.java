package kestorin.bench;

/** The start-up measurement's whole program. */
public final class Hello {
    private Hello() {
    }

    public static void main(String[] args) {
        System.out.println("Hello");
    }
}
