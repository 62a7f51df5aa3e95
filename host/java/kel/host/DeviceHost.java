package kel.host;

import com.tvo.android.brindlex.stack.fileshare.BrindlexFrameworkCoreNativeAPI;
import com.tvo.android.brindlex.stack.fileshare.api.FileShareDeviceWrapper;
import com.tvo.android.brindlex.stack.fileshare.data.FileShareHTTPPortInfo;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

// Runs this machine as a FileTransferServer device through the library's Java
// binding, as the phone's application does: loads the library, starts the
// stack and the device, reports the network interfaces, prints what the
// device reports, and shuts everything down on Ctrl-C.
//
// Every call into the library is made on the main thread (the control
// thread); upcalls hand it work through a queue instead of calling back in.
// Its own lines go to standard output: scripts/run-device.sh sends standard
// error, where the library logs, to a file.
public final class DeviceHost {
    static final String DESCRIPTION_FILE = "DeviceDescription.xml";
    static final String DESCRIPTION_URI = "ftd/";
    static final long POLL_INTERVAL_MS = Long.getLong("kel.host.pollMillis", 1000L);
    // How long the shutdown waits for the control thread to leave its loop.
    static final long CONTROL_STOP_WAIT_MS = 5000L;

    private final HostOptions options;
    private final BlockingQueue<Runnable> tasks = new LinkedBlockingQueue<>();
    private final CountDownLatch controlDone = new CountDownLatch(1);
    private volatile boolean stopping;
    private AcceptPrompt prompt;
    // Guarded by this; what the shutdown has to undo.
    private boolean coreUp;
    private boolean deviceInitialised;
    private boolean deviceStarted;

    private DeviceHost(HostOptions options) {
        this.options = options;
    }

    public static void main(String[] args) {
        HostOptions options;
        try {
            options = HostOptions.parse(args);
        } catch (HostOptions.UsageException e) {
            Console.line("device host: " + e.getMessage() + " (--help lists the options)");
            System.exit(2);
            return;
        }
        System.exit(new DeviceHost(options).run());
    }

    private int run() {
        try {
            prepareFolders();
        } catch (IOException e) {
            Console.line("device host: " + e.getMessage());
            return 1;
        }
        try {
            System.loadLibrary("kel_fileshareserver");
        } catch (UnsatisfiedLinkError e) {
            Console.line("device host: cannot load the library: " + e.getMessage());
            return 1;
        }
        if (options.accept == HostOptions.AcceptPolicy.ASK) prompt = new AcceptPrompt();
        FileShareDeviceWrapper.getInstance().setReceiver(
                new SessionReporter(options.accept, prompt, tasks::offer, this::printSenderPort));
        Thread control = Thread.currentThread();
        Runtime.getRuntime().addShutdownHook(new Thread(() -> shutDown(control), "device-shutdown"));

        if (!start()) {
            stopDevice();
            controlDone.countDown();
            return 1;
        }
        InterfaceWatcher watcher = new InterfaceWatcher(options.interfaces);
        Console.line("device running; Ctrl-C stops it");
        try {
            while (!stopping) {
                watcher.poll();
                long until = System.currentTimeMillis() + POLL_INTERVAL_MS;
                for (long left = POLL_INTERVAL_MS; left > 0 && !stopping; left = until - System.currentTimeMillis()) {
                    Runnable task = tasks.poll(left, TimeUnit.MILLISECONDS);
                    if (task != null && !stopping) task.run();
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            controlDone.countDown();
        }
        // The shutdown hook stops the device; the JVM is exiting already.
        return 0;
    }

    // The description folder is a copy of the project's template, made once
    // and kept: the device writes its UDN and name into it.
    private void prepareFolders() throws IOException {
        Files.createDirectories(options.downloadDir.toPath());
        Path desc = options.descDir.toPath();
        if (!Files.exists(desc.resolve(DESCRIPTION_FILE))) {
            Path template = options.templateDir.toPath();
            if (!Files.exists(template.resolve(DESCRIPTION_FILE))) {
                throw new IOException("no " + DESCRIPTION_FILE + " in the template " + template);
            }
            try (Stream<Path> files = Files.walk(template)) {
                for (Path from : (Iterable<Path>) files::iterator) {
                    Path to = desc.resolve(template.relativize(from).toString());
                    if (Files.isDirectory(from)) {
                        Files.createDirectories(to);
                    } else {
                        Files.copy(from, to, StandardCopyOption.REPLACE_EXISTING);
                        to.toFile().setWritable(true, true);
                    }
                }
            }
            Console.line("description folder " + desc + " made from " + template);
        }
    }

    // A step that failed may have left something behind, so each one counts as
    // taken for the shutdown whatever it answered.
    private synchronized boolean start() {
        if (stopping) return false;
        coreUp = true;
        int result = BrindlexFrameworkCoreNativeAPI.initializeBrindlexFrameworkCore();
        Console.line("initializeBrindlexFrameworkCore: " + result);
        if (result != 0) return false;
        deviceInitialised = true;
        result = BrindlexFrameworkCoreNativeAPI.initializeFTD(options.descDir.getPath(), DESCRIPTION_URI);
        Console.line("initializeFTD " + options.descDir + ": " + result);
        if (result != 0) return false;
        deviceStarted = true;
        result = BrindlexFrameworkCoreNativeAPI.startFTD(options.downloadDir.getPath() + File.separator);
        Console.line("startFTD " + options.downloadDir + ": " + result);
        if (result != 0) return false;
        if (options.name != null) {
            Console.line("setFTDFreindlyName: " + BrindlexFrameworkCoreNativeAPI.setFTDFreindlyName(options.name));
        }
        StringBuffer name = new StringBuffer();
        StringBuffer udn = new StringBuffer();
        int nameResult = BrindlexFrameworkCoreNativeAPI.getFTDFriendlyName(name);
        int udnResult = BrindlexFrameworkCoreNativeAPI.getFTDUDN(udn);
        Console.line("device \"" + name + "\" (" + nameResult + "), " + udn + " (" + udnResult + ")");
        Console.line("files land in " + options.downloadDir);
        Console.line("accepting sessions: " + options.accept.name().toLowerCase());
        printSenderPort();
        return true;
    }

    // The port of the HTTP server the last item was fetched from. Until a
    // sender's item has been fetched there is none, and the device answers 1.
    private void printSenderPort() {
        FileShareHTTPPortInfo port = new FileShareHTTPPortInfo();
        int result = BrindlexFrameworkCoreNativeAPI.getFTDHTTPPort(port);
        if (result == 0) {
            Console.line("getFTDHTTPPort: 0, sender's HTTP port " + port.httpPort);
        } else if (result == 1) {
            Console.line("no sender has connected yet");
        } else {
            Console.line("getFTDHTTPPort failed: " + result);
        }
    }

    private void shutDown(Thread control) {
        stopping = true;
        if (prompt != null) prompt.close();
        control.interrupt();
        try {
            // The control thread owns the library calls; wait until it has left them.
            controlDone.await(CONTROL_STOP_WAIT_MS, TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        stopDevice();
    }

    private synchronized void stopDevice() {
        if (!coreUp) return;
        if (deviceStarted) {
            Console.line("stopFTD: " + BrindlexFrameworkCoreNativeAPI.stopFTD());
            deviceStarted = false;
        }
        if (deviceInitialised) {
            Console.line("terminateFTD: " + BrindlexFrameworkCoreNativeAPI.terminateFTD());
            deviceInitialised = false;
        }
        if (coreUp) {
            Console.line("terminateBrindlexFrameworkCore: "
                    + BrindlexFrameworkCoreNativeAPI.terminateBrindlexFrameworkCore());
            coreUp = false;
        }
        FileShareDeviceWrapper.getInstance().setReceiver(null);
        Console.line("device stopped");
    }
}
