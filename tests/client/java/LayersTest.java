import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.util.ArrayList;
import java.util.Arrays;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** Layer natives: layers made through layer infos, statistics, locks, and their failure rows. */
public class LayersTest {
  private long conn;

  @Before
  public void open() { conn = TestSupport.connect(); }

  @After
  public void close() { API.connectionFin(conn); }

  private static String tableName() { return TestSupport.uniqueName("JL").toUpperCase(); }

  private long infoOf(String table) {
    long li = TestSupport.newLayerInfo();
    assertEquals("layersInfo2 " + table, 0, API.layersInfo2(table, "SHAPE", li, conn));
    return li;
  }

  @Test
  public void theListHoldsEachLayersTableAndColumn() {
    ArrayList<Object> list = new ArrayList<>();
    assertEquals(0, API.layersList(list, conn));
    assertEquals(list.toString(), 0, list.size() % 2);
    boolean found = false;
    for (int i = 0; i < list.size(); i += 2)
      found |= ((String) list.get(i)).endsWith(TestSupport.layerTable()) && list.get(i + 1).equals("SHAPE");
    assertTrue(list.toString(), found);
  }

  @Test
  public void aLayerMadeThroughLayerInfosIsDescribedAlteredAndDeleted() {
    String table = tableName();
    TestSupport.makeLayer(conn, table);
    long li = infoOf(table);
    long byId = TestSupport.newLayerInfo();
    try {
      int[] id = {-1};
      assertEquals(0, API.liGetID(id, li));
      assertEquals(0, API.layersInfo1(id[0], byId, conn));
      String[] names = {null, null};
      assertEquals(0, API.liGetSpaCol(names, byId));
      assertTrue(names[0], names[0].endsWith(table));

      int[] counts = new int[17];
      double[] values = new double[8];
      Arrays.fill(counts, -9);
      Arrays.fill(values, -9);
      assertEquals(0, API.layersStats(table, "SHAPE", counts, values, conn));
      assertEquals("layer id", id[0], counts[0]);
      assertEquals("total features", 0, counts[10]);
      assertEquals("past the 16 integers", -9, counts[16]);
      assertEquals("past the 7 doubles", -9, values[7], 0);
      int[] fifteen = new int[15];
      Arrays.fill(fifteen, -9);
      assertEquals(-66, API.layersStats(table, "SHAPE", fifteen, values, conn));
      assertEquals(-66, API.layersStats(table, "SHAPE", counts, new double[6], conn));
      for (int v : fifteen) assertEquals(-9, v);

      assertEquals(0, API.liSetDescr("altered through Java", li));
      assertEquals(0, API.layersAlter(li, conn));
      long again = infoOf(table);
      String[] text = {null};
      assertEquals(0, API.liGetDescr(text, again));
      API.liFin(again);
      assertEquals("altered through Java", text[0]);

      assertEquals(0, API.layersTruncate(table, "SHAPE", conn));
      assertEquals(0, API.layersDel(table, "SHAPE", conn));
      assertTrue(API.layersInfo2(table, "SHAPE", byId, conn) < 0);
    } finally {
      API.liFin(li);
      API.liFin(byId);
    }
  }

  @Test
  public void indexStatisticsThatTheDatabaseCannotGiveLeaveTheArray() {
    // The database layer of this system keeps no grid statistics: the client's status comes back
    // unchanged and nothing is written (the layout of what a server gives is tested in C++).
    int[] out = new int[40];
    Arrays.fill(out, -7);
    assertEquals(-1008, API.layersIxStats(TestSupport.layerTable(), TestSupport.layerColumn(), out, conn));
    for (int v : out) assertEquals(-7, v);
  }

  @Test
  public void theFlagChoosesBetweenTheTwoLockTypes() {
    String table = tableName();
    TestSupport.makeLayer(conn, table);
    long other = TestSupport.connect();
    try {
      // true: the exclusive type, which a second connection cannot share.
      assertEquals(0, API.layersLock(table, "SHAPE", true, conn));
      assertTrue(API.layersLock(table, "SHAPE", true, other) < 0);
      assertEquals(0, API.layersUnlock(table, "SHAPE", conn));
      // false: the shared type, held by both.
      assertEquals(0, API.layersLock(table, "SHAPE", false, conn));
      assertEquals(0, API.layersLock(table, "SHAPE", false, other));
      assertEquals(0, API.layersUnlock(table, "SHAPE", conn));
      assertEquals(0, API.layersUnlock(table, "SHAPE", other));

      double[] area = {0, 0, 10, 10};
      assertEquals(0, API.layersLockArea(table, "SHAPE", area, true, conn));
      assertTrue(API.layersLockArea(table, "SHAPE", area, true, other) < 0);
      assertEquals(0, API.layersModLock(table, "SHAPE", new double[] {50, 50, 60, 60}, true, conn));
      assertEquals(0, API.layersLockArea(table, "SHAPE", area, true, other));
      assertEquals(-66, API.layersLockArea(table, "SHAPE", new double[] {0, 0, 1}, true, conn));
      assertEquals(-66, API.layersModLock(table, "SHAPE", new double[3], false, conn));
    } finally {
      API.layersUnlock(table, "SHAPE", conn);
      API.layersUnlock(table, "SHAPE", other);
      API.connectionFin(other);
    }
    assertEquals(0, API.layersDel(table, "SHAPE", conn));
  }

  @Test
  public void grantsAndExtentFailuresLeaveTheOutArray() {
    String table = tableName();
    TestSupport.makeLayer(conn, table);
    String user = TestSupport.plainUser();
    assertEquals(0, API.layersGrant(table, "SHAPE", user, 2, false, conn));
    long plain = TestSupport.connect(user, TestSupport.plainPassword());
    try {
      int[] mask = {0};
      assertEquals(0, API.tablesPermissions("GVB." + table, mask, plain));
      assertEquals("select granted", 2, mask[0] & 2);
    } finally {
      API.connectionFin(plain);
    }
    assertEquals(0, API.layersRevoke(table, "SHAPE", user, 2, conn));

    double[] out = {5, 5, 5, 5, 5, 5};
    assertTrue(API.layersExtent("NO_SUCH_TABLE", "SHAPE", new String[] {"NO_SUCH_TABLE"}, "1 = 1", out, conn) < 0);
    assertArrayEquals(new double[] {5, 5, 5, 5, 5, 5}, out, 0);
    assertEquals(-66, API.layersExtent(table, "SHAPE", new String[] {table}, "1 = 1", new double[5], conn));
    assertEquals(0, API.layersDel(table, "SHAPE", conn));
  }

  // ---- run in child JVMs ----
  static void nullList() { API.layersList(null, TestSupport.connect()); }
  static void nullTable() { API.layersTruncate(null, "SHAPE", TestSupport.connect()); }
  static void nullColumn() { API.layersDel("T", null, TestSupport.connect()); }
  static void nullUser() { API.layersGrant("T", "SHAPE", null, 2, false, TestSupport.connect()); }
  static void nullWhere() { API.layersExtent("T", "SHAPE", new String[] {"T"}, null, new double[6], TestSupport.connect()); }
  static void nullEnvelope() { API.layersLockArea("T", "SHAPE", null, true, TestSupport.connect()); }

  @Test
  public void aNullStringOrArrayEndsTheProcessNamingIt() throws Exception {
    String[][] cases = {{"nullList", "arrayListCls"}, {"nullTable", "ctable"}, {"nullColumn", "ccolumn"},
                        {"nullUser", "cuser"}, {"nullWhere", "cons->where"}, {"nullEnvelope", "envelope"}};
    for (String[] c : cases)
      TestSupport.assertAssertionExit(TestSupport.runInChild(LayersTest.class, c[0]), c[1]);
  }
}
