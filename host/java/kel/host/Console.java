package kel.host;

// One line at a time on standard output, whole, whichever thread writes it.
final class Console {
    private Console() {}

    static synchronized void line(String text) {
        System.out.println(text);
        System.out.flush();
    }

    static synchronized void prompt(String text) {
        System.out.print(text);
        System.out.flush();
    }
}
