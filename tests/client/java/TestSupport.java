import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.io.File;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * What the Java binding's test classes share: the connection facts the launcher put in the
 * environment, connections, unique names, and a runner that calls a static method in a fresh
 * JVM (for natives that end the process).
 */
public final class TestSupport {
  private TestSupport() {}

  public static final int CHILD_SECONDS = 120;

  public static String env(String name) {
    String value = System.getenv(name);
    if (value == null) throw new IllegalStateException(name + " is not set: run through ctest");
    return value;
  }

  public static String server() { return env("GVB_TEST_SERVER"); }
  public static String instance() { return env("GVB_TEST_INSTANCE"); }
  public static String database() { return env("GVB_TEST_DATABASE"); }
  public static String user() { return env("GVB_TEST_USER"); }
  public static String password() { return env("GVBPASSWORD"); }
  public static String plainUser() { return env("GVB_TEST_PLAIN_USER"); }
  public static String plainPassword() { return env("GVB_TEST_PLAIN_PASSWORD"); }

  /** The fixture layer the launcher made (points and lines, no rows) and its table of numbers. */
  public static String layerTable() { return env("GVB_TEST_LAYER_TABLE"); }
  public static String layerColumn() { return env("GVB_TEST_LAYER_COLUMN"); }
  public static String numbersTable() { return env("GVB_TEST_NUMBERS_TABLE"); }

  /** A new layer-info record; the test fails when none comes. */
  public static long newLayerInfo() {
    long[] out = {0};
    assertEquals("liNew", 0, API.liNew(out));
    return out[0];
  }

  /**
   * Makes a table with an integer column ID and a layer on its column SHAPE, described as the
   * fixture layer is (through the layer natives and a layer info).
   */
  public static void makeLayer(long conn, String table) {
    assertEquals("tablesCreate " + table, 0,
                 API.tablesCreate(table, "", new String[] {"ID"}, new int[] {2}, new int[] {0}, new int[] {0},
                                  new int[] {1}, conn));
    long li = newLayerInfo();
    try {
      assertEquals("layersInfo2", 0, API.layersInfo2(layerTable(), layerColumn(), li, conn));
      assertEquals("liSetSpaCol", 0, API.liSetSpaCol(table, "SHAPE", li));
      assertEquals("layersCreate " + table, 0, API.layersCreate(li, 0, 0, conn));
    } finally {
      API.liFin(li);
    }
  }

  /** A connection of the administrative user; the test fails when none comes. */
  public static long connect() { return connect(user(), password()); }

  public static long connect(String user, String password) {
    long[] out = {0};
    assertEquals("connectionNew", 0,
                 API.connectionNew(server(), instance(), database(), user, password, out));
    assertTrue(out[0] != 0);
    return out[0];
  }

  private static final AtomicInteger counter = new AtomicInteger();

  /** A name no other test of this run uses: the prefix, the process id and a counter. */
  public static String uniqueName(String prefix) {
    return prefix + "_" + ProcessHandle.current().pid() + "_" + counter.incrementAndGet();
  }

  /** What a child JVM did: its exit status and its two output streams. */
  public static final class Child {
    public final int exitCode;
    public final String stdout;
    public final String stderr;

    Child(int exitCode, String stdout, String stderr) {
      this.exitCode = exitCode;
      this.stdout = stdout;
      this.stderr = stderr;
    }

    @Override
    public String toString() {
      return "exit " + exitCode + "\n--- stdout\n" + stdout + "\n--- stderr\n" + stderr;
    }
  }

  /**
   * Runs cls.method() (static, no arguments) in a fresh JVM under -Xcheck:jni with the same
   * class and library paths; the JVM exits 0 when the method returns, 2 when it throws.
   * Fails the test when the JVM does not end within CHILD_SECONDS or printed a JNI check warning.
   */
  public static Child runInChild(Class<?> cls, String method) throws Exception {
    File out = File.createTempFile("child", ".out");
    File err = File.createTempFile("child", ".err");
    try {
      String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
      List<String> command = new ArrayList<>(List.of(
          java, "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
          "-cp", System.getProperty("java.class.path"), TestSupport.class.getName(), cls.getName(), method));
      Process p = new ProcessBuilder(command).redirectOutput(out).redirectError(err).start();
      if (!p.waitFor(CHILD_SECONDS, TimeUnit.SECONDS)) {
        p.destroyForcibly().waitFor();
        throw new AssertionError(cls.getName() + "." + method + " did not end within " + CHILD_SECONDS + " s");
      }
      Child child = new Child(p.exitValue(), Files.readString(out.toPath(), StandardCharsets.UTF_8),
                              Files.readString(err.toPath(), StandardCharsets.UTF_8));
      for (String warning : new String[] {"WARNING in native method", "WARNING: JNI", "FATAL ERROR in native method"})
        assertFalse(child.toString(), (child.stdout + child.stderr).contains(warning));
      return child;
    } finally {
      out.delete();
      err.delete();
    }
  }

  /** The child ended through the binding's assertion exit naming the label. */
  public static void assertAssertionExit(Child child, String label) {
    assertEquals(child.toString(), 1, child.exitCode);
    assertTrue(child.toString(),
               masked(child.stderr).contains("\n*** ASSERTION FAILED: " + label + ", LINE: N ***\n"));
  }

  /** Each case {method, label}: cls.method() run in a child JVM ends through the assertion exit. */
  public static void assertAssertionExits(Class<?> cls, String[][] cases) throws Exception {
    for (String[] c : cases) assertAssertionExit(runInChild(cls, c[0]), c[1]);
  }

  /** The text with every assertion line's number replaced by N. */
  public static String masked(String text) { return text.replaceAll("LINE: \\d+ \\*\\*\\*", "LINE: N ***"); }

  /** The child JVM's entry: calls the named static method. */
  public static void main(String[] args) throws Exception {
    Method m = Class.forName(args[0]).getDeclaredMethod(args[1]);
    m.setAccessible(true);
    try {
      m.invoke(null);
    } catch (Throwable t) {
      t.printStackTrace();
      System.exit(2);
    }
    System.out.flush();
    System.exit(0);
  }
}
