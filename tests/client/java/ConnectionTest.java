import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import org.junit.Test;

/** Connection natives: the ok= line, releases, the server's clock, and their failure rows. */
public class ConnectionTest {
  private static final String OK_LINE = "Java_com_tuvo_gvb_client_API_connectionNew: ok=";

  // ---- run in child JVMs ----
  static void connectAndClose() {
    long conn = TestSupport.connect();
    System.out.println("handle " + (conn != 0));
    API.connectionFin(conn);
  }

  static void refusedLogin() {
    long[] out = {4242};
    int rc = API.connectionNew(TestSupport.server(), TestSupport.instance(), TestSupport.database(),
                               TestSupport.user(), "not-the-password", out);
    System.out.println("status " + rc + " out " + out[0]);
  }

  static void shortOut() {
    int rc = API.connectionNew(TestSupport.server(), TestSupport.instance(), TestSupport.database(),
                               TestSupport.user(), TestSupport.password(), new long[0]);
    System.out.println("status " + rc);
  }

  static void nullServer() { API.connectionNew(null, "i", "d", "u", "p", new long[1]); }
  static void nullInstance() { API.connectionNew("s", null, "d", "u", "p", new long[1]); }
  static void nullDatabase() { API.connectionNew("s", "i", null, "u", "p", new long[1]); }
  static void nullUser() { API.connectionNew("s", "i", "d", null, "p", new long[1]); }
  static void nullPassword() { API.connectionNew("s", "i", "d", "u", null, new long[1]); }

  @Test
  public void connectionNewWritesItsOkLineOnSuccessAndOnARefusedLogin() throws Exception {
    TestSupport.Child ok = TestSupport.runInChild(ConnectionTest.class, "connectAndClose");
    assertEquals(ok.toString(), 0, ok.exitCode);
    assertTrue(ok.toString(), ok.stdout.contains("handle true"));
    assertTrue(ok.toString(), ok.stderr.contains(OK_LINE + "0\n"));

    TestSupport.Child refused = TestSupport.runInChild(ConnectionTest.class, "refusedLogin");
    assertEquals(refused.toString(), 0, refused.exitCode);
    String[] words = refused.stdout.trim().split(" ");
    int status = Integer.parseInt(words[1]);
    assertTrue(refused.toString(), status < 0);
    assertEquals("out[0] untouched", "4242", words[3]);
    assertTrue(refused.toString(), refused.stderr.contains(OK_LINE + status + "\n"));

    TestSupport.Child shortOut = TestSupport.runInChild(ConnectionTest.class, "shortOut");
    assertTrue(shortOut.toString(), shortOut.stdout.contains("status -66"));
    assertTrue(shortOut.toString(), shortOut.stderr.contains(OK_LINE + "-66\n"));
  }

  @Test
  public void aNullStringEndsTheProcessNamingIt() throws Exception {
    String[][] cases = {{"nullServer", "cserver"}, {"nullInstance", "cinstance"}, {"nullDatabase", "cdatabase"},
                        {"nullUser", "cusername"}, {"nullPassword", "cpassword"}};
    for (String[] c : cases)
      TestSupport.assertAssertionExit(TestSupport.runInChild(ConnectionTest.class, c[0]), c[1]);
  }

  @Test
  public void releasesAndTheServerClock() {
    long conn = TestSupport.connect();
    try {
      int[] major = {-1}, minor = {-1}, fix = {-1}, release = {-1};
      assertEquals(0, API.connectionRelMajor(major, conn));
      assertEquals(0, API.connectionRelMinor(minor, conn));
      assertEquals(0, API.connectionRelFix(fix, conn));
      assertEquals(0, API.connectionRelRelease(release, conn));
      assertArrayEquals(new int[] {8, 1, 1, 81100}, new int[] {major[0], minor[0], fix[0], release[0]});

      byte[] description = new byte[96];
      Arrays.fill(description, (byte) '#');
      assertEquals(0, API.connectionRelDescription(description, conn));
      int n = 0;
      while (n < description.length && description[n] != '#') ++n;
      assertTrue("a description", n > 0);
      // An array shorter than the text gets nothing.
      byte[] tooShort = new byte[n - 1];
      Arrays.fill(tooShort, (byte) '#');
      assertEquals(-66, API.connectionRelDescription(tooShort, conn));
      for (byte b : tooShort) assertEquals('#', b);
      assertEquals(-66, API.connectionRelMajor(new int[0], conn));

      long now = System.currentTimeMillis() / 1000;
      int clock = API.connectionServerTime(conn);
      assertTrue("server clock " + clock + " near " + now, Math.abs(clock - now) < 300);
    } finally {
      assertEquals(0, API.connectionFin(conn));
    }
  }

  @Test
  public void aClientFailureLeavesTheOutArraysAsSet() {
    long conn = TestSupport.connect();
    long li = TestSupport.newLayerInfo();
    try {
      // A layer-info record is no connection: the client's tag check refuses it.
      int[] out = {77};
      int rc = API.connectionRelMajor(out, li);
      assertTrue("status " + rc, rc < 0);
      assertEquals(77, out[0]);
      byte[] description = {9, 9};
      assertTrue(API.connectionRelDescription(description, li) < 0);
      assertArrayEquals(new byte[] {9, 9}, description);
      assertTrue(API.connectionServerTime(li) < 0);
    } finally {
      API.liFin(li);
      API.connectionFin(conn);
    }
  }
}
