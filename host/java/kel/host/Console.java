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

    // A text a sender chose, made safe for the terminal: control characters
    // (a carriage return that would overwrite the question, an escape that
    // would restyle it) are shown as escapes instead of acting.
    static String shown(String text) {
        if (text == null) return "";
        StringBuilder out = new StringBuilder(text.length());
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c == '\n') {
                out.append("\\n");
            } else if (c == '\r') {
                out.append("\\r");
            } else if (c == '\t') {
                out.append("\\t");
            } else if (c < ' ' || (c >= 0x7f && c <= 0x9f)) {
                out.append(String.format("\\x%02x", (int) c));
            } else {
                out.append(c);
            }
        }
        return out.toString();
    }
}
