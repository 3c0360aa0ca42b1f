import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.util.ArrayList;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** Table natives: create, describe, list, indexes, permissions, statistics and their failure rows. */
public class TablesTest {
  private long conn;

  @Before
  public void open() { conn = TestSupport.connect(); }

  @After
  public void close() { API.connectionFin(conn); }

  private static String tableName() { return TestSupport.uniqueName("JT").toUpperCase(); }

  private int create(String table, String... names) {
    int n = names.length;
    int[] types = new int[n], sizes = new int[n], zeros = new int[n], nullable = new int[n];
    java.util.Arrays.fill(types, 2);
    java.util.Arrays.fill(nullable, 1);
    return API.tablesCreate(table, "", names, types, sizes, zeros, nullable, conn);
  }

  @Test
  public void aTableOfThreeColumnsIsDescribedByFifteenObjects() {
    String table = tableName();
    assertEquals(0, API.tablesCreate(table, "", new String[] {"ID", "NAME", "VAL"}, new int[] {2, 5, 4},
                                     new int[] {0, 20, 0}, new int[] {0, 0, 0}, new int[] {0, 1, 7}, conn));
    ArrayList<Object> list = new ArrayList<>();
    assertEquals(0, API.tablesDescribe(table, list, conn));
    assertEquals(list.toString(), 15, list.size());
    Object[] names = {"ID", "NAME", "VAL"};
    int[] types = {2, 5, 4}, nullable = {0, 1, 1};
    for (int c = 0; c < 3; ++c) {
      assertEquals(names[c], list.get(5 * c));
      for (int k = 1; k < 5; ++k) assertTrue(list.toString(), list.get(5 * c + k) instanceof Integer);
      assertEquals(types[c], list.get(5 * c + 1));
      assertEquals("nullable of " + names[c], nullable[c], list.get(5 * c + 4));
    }
    assertEquals(20, list.get(7));

    int[] mask = {-1};
    assertEquals(0, API.tablesPermissions(table, mask, conn));
    assertEquals("the owner's rights", 30, mask[0] & 30);

    String index = table + "_IX";
    assertEquals(0, API.tablesCreateIndex(table, "ID", index, true, true, "", conn));
    assertEquals(0, API.tablesDelIndex(table, index, conn));
    assertEquals(0, API.tablesTruncate(table, conn));
    assertEquals(0, API.tablesDel(table, conn));
    // The describe of a table that is gone fails and leaves the list as it was.
    List<Object> before = new ArrayList<>(list);
    assertTrue(API.tablesDescribe(table, list, conn) < 0);
    assertEquals(before, list);
  }

  @Test
  public void statisticsGiveTheMaximumBeforeTheAverage() {
    String[] numbers = {TestSupport.numbersTable()};
    double[] out = {-1, -1, -1, -1, -1, -1};
    assertEquals(0, API.tablesStats("VAL", numbers, "ID > 0", out, conn));
    assertArrayEquals("rows, minimum, maximum, average", new double[] {3, 1, 6, 3}, java.util.Arrays.copyOf(out, 4), 1e-9);
    assertTrue("deviation " + out[4], out[4] > 0);
    assertEquals("past the five values", -1, out[5], 0);
    assertEquals(0, API.tablesStats("VAL", numbers, "ID > 1", out, conn));
    assertArrayEquals(new double[] {2, 2, 6, 4}, java.util.Arrays.copyOf(out, 4), 1e-9);

    double[] kept = {7, 7, 7, 7, 7};
    assertTrue(API.tablesStats("NO_SUCH_COLUMN", numbers, "ID > 0", kept, conn) < 0);
    assertArrayEquals(new double[] {7, 7, 7, 7, 7}, kept, 0);
    double[] four = {7, 7, 7, 7};
    assertEquals(-66, API.tablesStats("VAL", numbers, "ID > 0", four, conn));
    assertArrayEquals(new double[] {7, 7, 7, 7}, four, 0);
  }

  @Test
  public void namesBeyondTheColumnFieldAndArraysShorterThanTheNamesAreRefused() {
    String table = tableName();
    ArrayList<Object> list = new ArrayList<>();
    // 33 characters, and 17 two-byte characters (34 bytes): more than the field's 32 bytes.
    for (String name : new String[] {"C".repeat(33), "\u00c4".repeat(17)}) {
      assertEquals(-66, create(table, "ID", name));
      assertTrue("no table made", API.tablesDescribe(table, list, conn) < 0);
    }
    assertEquals(-66, API.tablesCreate(table, "", new String[] {"A", "B"}, new int[] {2}, new int[] {0, 0},
                                       new int[] {0, 0}, new int[] {1, 1}, conn));
    assertEquals(-66, API.tablesCreate(table, "", new String[] {"A", "B"}, new int[] {2, 2}, new int[] {0, 0},
                                       new int[] {0, 0}, new int[] {1}, conn));
    assertTrue(API.tablesDescribe(table, list, conn) < 0);
    assertEquals(0, create(table, "ID", "C".repeat(32)));
    assertEquals(0, API.tablesDescribe(table, list, conn));
    assertEquals("a name of 32 characters fills the field and comes back whole", "C".repeat(32), list.get(5));
    assertEquals(0, API.tablesDel(table, conn));
  }

  @Test
  public void theListAddsTheUsersTablesAfterWhatItHeld() {
    long plain = TestSupport.connect(TestSupport.plainUser(), TestSupport.plainPassword());
    String table = tableName();
    try {
      assertEquals(0, API.tablesCreate(table, "", new String[] {"ID"}, new int[] {2}, new int[] {0}, new int[] {0},
                                       new int[] {1}, plain));
      ArrayList<Object> list = new ArrayList<>(List.of("sentinel"));
      assertEquals(0, API.tablesList(list, plain));
      assertEquals("sentinel", list.get(0));
      assertTrue(list.toString(), list.stream().skip(1).allMatch(t -> t instanceof String));
      assertTrue(list.toString(), list.stream().skip(1).anyMatch(t -> ((String) t).endsWith("." + table)));
      int[] mask = {99};
      assertTrue(API.tablesPermissions("NO_SUCH_TABLE", mask, plain) < 0);
      assertEquals(99, mask[0]);
      assertEquals(-66, API.tablesPermissions(table, new int[0], plain));
      assertEquals(0, API.tablesDel(table, plain));
    } finally {
      API.connectionFin(plain);
    }
  }

  @Test
  public void aLongTableListKeepsNoReferencesBeyondTheLocalCapacity() throws Exception {
    TestSupport.Child child = TestSupport.runInChild(TablesTest.class, "statsOverFortyTables");
    assertEquals(child.toString(), 0, child.exitCode);
    assertTrue(child.toString(), child.stdout.contains("status -"));
  }

  // ---- run in child JVMs ----
  static void statsOverFortyTables() {
    String[] tables = new String[40];
    for (int i = 0; i < tables.length; ++i) tables[i] = "NO_SUCH_TABLE T" + i;
    double[] out = new double[5];
    System.out.println("status " + API.tablesStats("T0.VAL", tables, "1 = 0", out, TestSupport.connect()));
  }
  static void nullTable() { API.tablesDescribe(null, new ArrayList<>(), TestSupport.connect()); }
  static void nullList() { API.tablesList(null, TestSupport.connect()); }
  static void nullKeyword() {
    API.tablesCreate("T", null, new String[] {"A"}, new int[1], new int[1], new int[1], new int[1], TestSupport.connect());
  }
  static void nullName() {
    API.tablesCreate("T", "", new String[] {null}, new int[1], new int[1], new int[1], new int[1], TestSupport.connect());
  }
  static void nullIndex() { API.tablesCreateIndex("T", "A", null, false, true, "", TestSupport.connect()); }
  static void nullColumn() { API.tablesStats(null, new String[] {"T"}, "1 = 1", new double[5], TestSupport.connect()); }
  static void nullWhere() { API.tablesStats("A", new String[] {"T"}, null, new double[5], TestSupport.connect()); }
  static void nullTableOfConstruct() {
    API.tablesStats("A", new String[] {"T", null}, "1 = 1", new double[5], TestSupport.connect());
  }

  @Test
  public void aNullStringOrArrayEndsTheProcessNamingIt() throws Exception {
    String[][] cases = {{"nullTable", "ctable"}, {"nullList", "arrayListCls"}, {"nullKeyword", "cconfig"},
                        {"nullName", "jname"}, {"nullIndex", "cindex"}, {"nullColumn", "ccolumn"},
                        {"nullWhere", "cons->where"}, {"nullTableOfConstruct", "cons->tables[j]"}};
    TestSupport.assertAssertionExits(TablesTest.class, cases);
  }
}
