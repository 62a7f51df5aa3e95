package kel.host;

// Byte counts as a person reads them: binary units with one decimal
// ("73.2 MiB"), whole bytes below one KiB.
final class ByteCount {
    private static final String[] UNITS = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

    private ByteCount() {}

    static String text(long bytes) {
        if (bytes < 0) return "unknown size";
        if (bytes < 1024) return bytes + (bytes == 1 ? " byte" : " bytes");
        double value = bytes / 1024.0;
        int unit = 0;
        // The unit is the one whose rounded figure stays below 1024, so a
        // count just short of a MiB reads "1.0 MiB", not "1024.0 KiB".
        while (unit < UNITS.length - 1 && Math.round(value * 10) >= 1024 * 10) {
            value /= 1024;
            unit++;
        }
        long tenths = Math.round(value * 10);
        return (tenths / 10) + "." + (tenths % 10) + " " + UNITS[unit];
    }
}
