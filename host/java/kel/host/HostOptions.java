package kel.host;

import java.io.File;
import java.util.ArrayList;
import java.util.List;

// The command line of the device host. The defaults that depend on where the
// project lies come from system properties set by scripts/run-device.sh.
final class HostOptions {
    enum AcceptPolicy { AUTO, DENY, ASK }

    final List<String> interfaces = new ArrayList<>();  // empty: every up IPv4 one but loopback
    File downloadDir;
    File descDir;
    File templateDir;
    String name;  // null: keep the description's
    AcceptPolicy accept;

    static final class UsageException extends Exception {
        UsageException(String message) {
            super(message);
        }
    }

    static HostOptions parse(String[] args) throws UsageException {
        HostOptions options = new HostOptions();
        String download = System.getProperty("kel.host.downloadDir");
        String desc = System.getProperty("kel.host.descDir");
        String template = System.getProperty("kel.host.templateDir");
        for (int i = 0; i < args.length; i++) {
            String option = args[i];
            switch (option) {
                case "--iface":
                    options.interfaces.add(value(args, ++i, option));
                    break;
                case "--download-dir":
                    download = value(args, ++i, option);
                    break;
                case "--desc-dir":
                    desc = value(args, ++i, option);
                    break;
                case "--name":
                    options.name = value(args, ++i, option);
                    break;
                case "--accept":
                    options.accept = policy(value(args, ++i, option));
                    break;
                default:
                    throw new UsageException("unknown option " + option);
            }
        }
        if (download == null) throw new UsageException("no --download-dir given");
        if (desc == null) throw new UsageException("no --desc-dir given");
        if (template == null) throw new UsageException("no description template (kel.host.templateDir)");
        options.downloadDir = new File(download).getAbsoluteFile();
        options.descDir = new File(desc).getAbsoluteFile();
        options.templateDir = new File(template).getAbsoluteFile();
        if (options.accept == null) {
            // Asking needs someone at a terminal to answer.
            options.accept = System.console() != null ? AcceptPolicy.ASK : AcceptPolicy.AUTO;
        }
        return options;
    }

    private static String value(String[] args, int index, String option) throws UsageException {
        if (index >= args.length) throw new UsageException(option + " needs a value");
        return args[index];
    }

    private static AcceptPolicy policy(String text) throws UsageException {
        switch (text) {
            case "auto":
                return AcceptPolicy.AUTO;
            case "deny":
                return AcceptPolicy.DENY;
            case "ask":
                return AcceptPolicy.ASK;
            default:
                throw new UsageException("--accept takes auto, deny or ask, not " + text);
        }
    }
}
