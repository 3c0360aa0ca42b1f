import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import com.tuvo.gvb.client.Instance;
import com.tuvo.gvb.client.InstanceConfig;
import com.tuvo.gvb.client.InstanceStatus;
import java.util.ArrayList;
import org.junit.Test;

/** The instance natives against the test's listener: configuration, status, lists and control. */
public class InstanceTest {
  static final String SERVER = TestSupport.server();
  static final String INSTANCE = TestSupport.instance();

  @Test
  public void theConfigurationAndStatusFillTheCallersObjects() {
    InstanceConfig config = new InstanceConfig();
    config.maxMemDissolve = -5;
    assertEquals(0, API.instanceGetConfig(SERVER, INSTANCE, config));
    assertEquals(0, config.maxMemDissolve);
    assertEquals("UNUSED", config.logPath);
    assertEquals(8, config.maxConnections);  // CONNECTIONS of the launcher's instance
    assertEquals(50, config.maxLayers);
    assertEquals(100, config.maxLocks);
    assertEquals(System.getenv("GVBHOME"), config.homePath);
    assertNotNull(config.tmpPath);
    assertTrue(config.maxBlobSize > 0 && config.maxStreams > 0 && config.maxArraySize > 0);

    long conn = TestSupport.connect();
    try {
      InstanceStatus status = new InstanceStatus();
      assertEquals(0, API.instanceGetStatus(SERVER, INSTANCE, status));
      int[] major = {0}, release = {0};
      assertEquals(0, API.connectionRelMajor(major, conn));
      assertEquals(0, API.connectionRelRelease(release, conn));
      assertEquals(major[0], status.major);
      assertEquals(release[0], status.release);
      assertTrue(status.connections >= 1);
      assertFalse(status.desc.isEmpty());
    } finally {
      API.connectionFin(conn);
    }
  }

  @Test
  public void usersStatisticsAndLocksComeAsCompanionObjects() {
    ArrayList<Object> locks = new ArrayList<>();
    locks.add("marker");
    assertEquals("no locks: the list is left as it was", 0, API.instanceGetLocks(SERVER, INSTANCE, locks));
    assertEquals(1, locks.size());

    ArrayList<Object> before = new ArrayList<>();
    assertEquals(0, API.instanceGetUsers(SERVER, INSTANCE, before));
    long conn = TestSupport.connect();
    try {
      ArrayList<Object> users = new ArrayList<>();
      assertEquals(0, API.instanceGetUsers(SERVER, INSTANCE, users));
      users.removeIf(u -> before.stream().anyMatch(b -> ((Instance.Users) b).svrpid == ((Instance.Users) u).svrpid));
      assertEquals("the new connection's server", 1, users.size());
      Instance.Users user = (Instance.Users) users.get(0);
      assertEquals(TestSupport.user(), user.username.toLowerCase());
      assertTrue(user.svrpid > 0);
      assertNotNull(user.sysname);
      assertNotNull(user.nodename);

      ArrayList<Object> stats = new ArrayList<>();
      assertEquals(0, API.instanceGetStats(SERVER, INSTANCE, stats));
      assertTrue(stats.stream().anyMatch(s -> ((Instance.Statistics) s).pid == user.svrpid));

      String table = TestSupport.layerTable(), column = TestSupport.layerColumn();
      long li = TestSupport.newLayerInfo();
      int[] layerId = {0};
      try {
        assertEquals(0, API.layersInfo2(table, column, li, conn));
        assertEquals(0, API.liGetID(layerId, li));
      } finally {
        API.liFin(li);
      }
      assertEquals(0, API.layersLock(table, column, true, conn));
      locks.clear();
      assertEquals(0, API.instanceGetLocks(SERVER, INSTANCE, locks));
      assertEquals(1, locks.size());
      Instance.Locks lock = (Instance.Locks) locks.get(0);
      assertEquals(user.svrpid, lock.pid);
      assertEquals(layerId[0], lock.layerID);
      assertNotEquals(0, lock.lockType);
      assertEquals(0, API.layersUnlock(table, column, conn));
    } finally {
      API.connectionFin(conn);
    }
  }

  @Test
  public void pauseResumeAndStoppingOneServer() throws InterruptedException {
    String password = TestSupport.password();
    assertEquals(0, API.instancePause(SERVER, INSTANCE, password));
    long[] out = {42};
    assertNotEquals("a paused instance takes no connection", 0,
                    API.connectionNew(SERVER, INSTANCE, TestSupport.database(), TestSupport.user(), password, out));
    assertEquals(42, out[0]);
    assertEquals(0, API.instanceResume(SERVER, INSTANCE, password));
    ArrayList<Object> before = new ArrayList<>();
    assertEquals(0, API.instanceGetUsers(SERVER, INSTANCE, before));
    long conn = TestSupport.connect();
    ArrayList<Object> users = new ArrayList<>();
    assertEquals(0, API.instanceGetUsers(SERVER, INSTANCE, users));
    users.removeIf(u -> before.stream().anyMatch(b -> ((Instance.Users) b).svrpid == ((Instance.Users) u).svrpid));
    assertEquals(1, users.size());
    long pid = ((Instance.Users) users.get(0)).svrpid;

    for (long refused : new long[] {0, -1, 0xFFFFFFFFL})
      assertEquals("pid " + refused, -66, API.instanceKill(SERVER, INSTANCE, password, refused));
    assertNotEquals("a wrong password", 0, API.instanceKill(SERVER, INSTANCE, password + "x", pid));
    assertEquals(0, API.instanceKill(SERVER, INSTANCE, password, pid));
    // The stop reaches the server through its own watcher, so a request sent at once may still
    // be answered; then the connection fails (the minute is a safety net only).
    long deadline = System.nanoTime() + 60_000_000_000L;
    int time = API.connectionServerTime(conn);
    while (time >= 0 && System.nanoTime() < deadline) {
      Thread.sleep(50);
      time = API.connectionServerTime(conn);
    }
    assertTrue("the stopped server's connection fails", time < 0);
    API.connectionFin(conn);
  }

  @Test
  public void failuresLeaveTheCallersObjectsAndListsAsTheyWere() {
    String nowhere = "port:1";
    InstanceConfig config = new InstanceConfig();
    config.maxConnections = 77;
    config.logPath = "kept";
    InstanceStatus status = new InstanceStatus();
    status.desc = "kept";
    ArrayList<Object> list = new ArrayList<>();
    assertTrue(API.instanceGetConfig(SERVER, nowhere, config) < 0);
    assertTrue(API.instanceGetStatus(SERVER, nowhere, status) < 0);
    assertTrue(API.instanceGetUsers(SERVER, nowhere, list) < 0);
    assertTrue(API.instanceGetStats(SERVER, nowhere, list) < 0);
    assertTrue(API.instanceGetLocks(SERVER, nowhere, list) < 0);
    assertEquals(77, config.maxConnections);
    assertEquals("kept", config.logPath);
    assertEquals("kept", status.desc);
    assertTrue(list.isEmpty());
  }

  // Each of these ends the child JVM through the assertion exit naming its argument.
  static void nullServer() { API.instanceGetConfig(null, INSTANCE, new InstanceConfig()); }
  static void nullInstance() { API.instanceGetStatus(SERVER, null, new InstanceStatus()); }
  static void nullListInstance() { API.instanceGetUsers(SERVER, null, new ArrayList<>()); }
  static void nullPassword() { API.instancePause(SERVER, INSTANCE, null); }
  static void nullHome() { API.instanceStart(SERVER, INSTANCE, "pw", null); }

  @Test
  public void nullArgumentsEndTheProcessNamingTheArgument() throws Exception {
    String[][] cases = {{"nullServer", "cserver"},
                        {"nullInstance", "cinstance"},
                        {"nullListInstance", "cinstance"},
                        {"nullPassword", "cpasswd"},
                        {"nullHome", "cgvbhome"}};
    for (String[] k : cases)
      TestSupport.assertAssertionExit(TestSupport.runInChild(InstanceTest.class, k[0]), k[1]);
  }
}
