package kel.host;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.ReentrantLock;

// Asks the person at the terminal whether to accept a session. The device
// waits for the answer on one of its own threads, so the question times out
// and counts as a refusal; one question is asked at a time.
final class AcceptPrompt {
    static final long TIMEOUT_MS = Long.getLong("kel.host.askTimeoutMillis", 15000L);

    private static final String CLOSED = "\u0000closed";

    private final BlockingQueue<String> answers = new LinkedBlockingQueue<>();
    private final ReentrantLock asking = new ReentrantLock(true);
    private volatile boolean closed;

    AcceptPrompt() {
        Thread reader = new Thread(this::readAnswers, "stdin-answers");
        reader.setDaemon(true);
        reader.start();
    }

    boolean ask(String question) {
        asking.lock();
        try {
            if (closed) return false;
            answers.clear();  // a line typed before the question is no answer to it
            Console.prompt(question + " [y/N, " + TIMEOUT_MS / 1000 + " s] ");
            String answer = answers.poll(TIMEOUT_MS, TimeUnit.MILLISECONDS);
            if (answer == null || answer == CLOSED) {
                Console.line("");
                Console.line(answer == null ? "no answer in time: refused" : "shutting down: refused");
                return false;
            }
            String text = answer.trim().toLowerCase();
            return text.equals("y") || text.equals("yes");
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        } finally {
            asking.unlock();
        }
    }

    // Ends a question that is waiting, and refuses every later one.
    void close() {
        closed = true;
        answers.offer(CLOSED);
    }

    private void readAnswers() {
        try (BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8))) {
            for (String line; (line = in.readLine()) != null;) {
                answers.offer(line);
            }
        } catch (IOException e) {
            // No terminal any more: questions time out.
        }
    }
}
