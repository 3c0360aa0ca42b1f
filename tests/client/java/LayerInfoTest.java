import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.util.Arrays;
import java.util.function.BiFunction;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** Layer-info natives: one accessor each, and their failure rows. */
public class LayerInfoTest {
  private long conn;
  private long li;

  @Before
  public void open() {
    conn = TestSupport.connect();
    li = TestSupport.newLayerInfo();
  }

  @After
  public void close() {
    API.liFin(li);
    API.connectionFin(conn);
  }

  private interface FlagSetter { int set(int flag, long li); }
  private interface FlagTest { int test(int[] out, long li); }

  @Test
  public void flagsTakeAnyNonZeroValueAndPredicatesAlwaysAnswer() {
    Object[][] flags = {{"anno", (FlagSetter) API::liSetAnno, (FlagTest) API::liIsAnno},
                        {"CAD", (FlagSetter) API::liSetCAD, (FlagTest) API::liIsCAD},
                        {"load mode", (FlagSetter) API::liSetLO, (FlagTest) API::liIsLO},
                        {"measured", (FlagSetter) API::liSetMeas, (FlagTest) API::liIsMeas},
                        {"3D", (FlagSetter) API::liSet3D, (FlagTest) API::liIs3D}};
    for (Object[] f : flags) {
      FlagSetter set = (FlagSetter) f[1];
      FlagTest test = (FlagTest) f[2];
      int[] out = {-1};
      for (int flag : new int[] {2, -1, 0x10000, 1}) {
        assertEquals(f[0] + " set " + flag, 0, set.set(flag, li));
        assertEquals(0, test.test(out, li));
        assertEquals(f[0] + " after " + flag, 1, out[0]);
      }
      assertEquals(0, set.set(0, li));
      assertEquals(0, test.test(out, li));
      assertEquals(f[0] + " cleared", 0, out[0]);
      // A record of another kind: the predicate answers 0 and still returns 0.
      out[0] = 7;
      assertEquals(0, test.test(out, conn));
      assertEquals(f[0] + " on a connection handle", 0, out[0]);
    }
  }

  @Test
  public void valuesRoundTripAndTheClientsRefusalsKeepTheOldValue() {
    // The fixture layer's description, with its coordinate reference (grid sizes are checked
    // against it).
    assertEquals(0, API.layersInfo2(TestSupport.layerTable(), TestSupport.layerColumn(), li, conn));
    assertEquals(0, API.liSetConfKey("JAVA_KEY", li));
    assertTrue(API.liSetConfKey("K".repeat(32), li) < 0);
    String[] text = {null};
    assertEquals(0, API.liGetConfKey(text, li));
    assertEquals("JAVA_KEY", text[0]);

    assertEquals(0, API.liSetDescr("d".repeat(63), li));
    assertTrue(API.liSetDescr("d".repeat(64), li) < 0);
    assertEquals(0, API.liGetDescr(text, li));
    assertEquals("d".repeat(63), text[0]);

    assertEquals(0, API.liSetExt(new double[] {1, 2, 30, 40}, li));
    double[] ext = new double[4];
    assertEquals(0, API.liGetExt(ext, li));
    assertArrayEquals(new double[] {1, 2, 30, 40}, ext, 0);

    int[] id = {-1};
    assertTrue(API.liSetMinID(0, li) < 0);
    assertEquals(0, API.liSetMinID(5, li));
    assertEquals(0, API.liGetMinID(id, li));
    assertEquals(5, id[0]);

    assertEquals(0, API.liSetTypes(0x2 | 0x8, li));
    assertEquals(0, API.liGetTypes(id, li));
    assertEquals(0x2 | 0x8, id[0]);

    assertEquals(0, API.liSetGrids(new double[] {10, 30, 90}, li));
    double[] grids = new double[3];
    assertEquals(0, API.liGetGrids(grids, li));
    assertArrayEquals(new double[] {10, 30, 90}, grids, 0);

    assertTrue(API.liSetArr(-1, li) < 0);
    assertEquals(0, API.liSetArr(12, li));
    assertEquals(0, API.liGetArr(id, li));
    assertEquals(12, id[0]);

    assertEquals(0, API.liSetSpaCol("SOMEONE.ROADS", "SHAPE", li));
    String[] names = {null, null};
    assertEquals(0, API.liGetSpaCol(names, li));
    assertTrue(names[0], names[0].endsWith("ROADS"));
    assertEquals("SHAPE", names[1]);
  }

  @Test
  public void aNewRecordHasNoCreationDateAndTheClientsDefaultEnvelope() {
    int[] date = {9, 9, 9, 9, 9, 9, 9};
    assertEquals(0, API.liGetCreDate(date, li));
    assertArrayEquals("six zeros, the seventh element untouched", new int[] {0, 0, 0, 0, 0, 0, 9}, date);
    double[] ext = {Double.NaN, Double.NaN, Double.NaN, Double.NaN};
    assertEquals(0, API.liGetExt(ext, li));
    for (double v : ext) assertTrue(Arrays.toString(ext), !Double.isNaN(v));
  }

  @Test
  public void theCreationDateOfAStoredLayerIsItsLocalTime() {
    assertEquals(0, API.layersInfo2(TestSupport.layerTable(), TestSupport.layerColumn(), li, conn));
    int[] date = new int[6];
    assertEquals(0, API.liGetCreDate(date, li));
    java.time.LocalDateTime now = java.time.LocalDateTime.now();
    assertEquals("year", now.getYear() - 1900, date[5]);
    assertTrue("month " + date[4], date[4] >= 0 && date[4] <= 11);
    assertTrue("day " + date[3], date[3] >= 1 && date[3] <= 31);
  }

  @Test
  public void shortOutArraysGetNothingAndMinus66() {
    double[] three = {7, 7, 7};
    assertEquals(-66, API.liGetExt(three, li));
    assertEquals(-66, API.liGetGrids(new double[] {7, 7}, li));
    int[] five = {7, 7, 7, 7, 7};
    assertEquals(-66, API.liGetCreDate(five, li));
    assertArrayEquals(new int[] {7, 7, 7, 7, 7}, five);
    String[] one = {"kept"};
    assertEquals(-66, API.liGetSpaCol(one, li));
    assertEquals("kept", one[0]);
    assertEquals(-66, API.liIs3D(new int[0], li));
    assertEquals(-66, API.liGetID(new int[0], li));
    assertArrayEquals(new double[] {7, 7, 7}, three, 0);
    long[] none = new long[0];
    assertEquals(-66, API.liNew(none));
    // Input arrays shorter than their values are refused too, the record unchanged.
    assertEquals(0, API.liSetExt(new double[] {1, 2, 3, 4}, li));
    assertEquals(-66, API.liSetExt(new double[] {5, 6, 7}, li));
    assertEquals(-66, API.liSetGrids(new double[] {5, 6}, li));
    double[] ext = new double[4];
    assertEquals(0, API.liGetExt(ext, li));
    assertArrayEquals(new double[] {1, 2, 3, 4}, ext, 0);
  }

  @Test
  public void aClientFailureLeavesEveryOutArrayAsSet() {
    // A connection handle is no layer info: every getter is refused by the record's tag check.
    long foreign = conn;
    int[] one = {55};
    for (BiFunction<int[], Long, Integer> get : java.util.List.<BiFunction<int[], Long, Integer>>of(
             API::liGetID, API::liGetMinID, API::liGetTypes, API::liGetPriv, API::liGetArr)) {
      assertTrue(get.apply(one, foreign) < 0);
      assertEquals(55, one[0]);
    }
    int[] date = {1, 2, 3, 4, 5, 6};
    assertTrue(API.liGetCreDate(date, foreign) < 0);
    assertArrayEquals(new int[] {1, 2, 3, 4, 5, 6}, date);
    double[] d = {8, 8, 8, 8};
    assertTrue(API.liGetExt(d, foreign) < 0);
    assertTrue(API.liGetGrids(d, foreign) < 0);
    assertArrayEquals(new double[] {8, 8, 8, 8}, d, 0);
    String[] s = {"a", "b"};
    assertTrue(API.liGetSpaCol(s, foreign) < 0);
    assertTrue(API.liGetDescr(s, foreign) < 0);
    assertTrue(API.liGetConfKey(s, foreign) < 0);
    assertArrayEquals(new String[] {"a", "b"}, s);
  }

  @Test
  public void aCoordinateReferenceOfAnotherKindIsRefusedByTheClient() {
    // A layer info where a coordinate reference belongs: the client's tag check answers.
    long other = TestSupport.newLayerInfo();
    try {
      assertTrue(API.liGetCoordRef(other, li) < 0);
      assertTrue(API.liSetCoordRef(other, li) < 0);
    } finally {
      API.liFin(other);
    }
  }

  @Test
  public void stringsPassAsModifiedUtf8Bytes() {
    // U+0000 is two bytes in modified UTF-8, so it travels inside the C string and comes back.
    String text = "Stra\u00dfe \u03a9 a\u0000b \ud83d\ude00";
    assertEquals(0, API.liSetDescr(text, li));
    String[] out = {null};
    assertEquals(0, API.liGetDescr(out, li));
    assertEquals(text, out[0]);
    // The client's limit counts bytes: 32 two-byte characters are 64 bytes, one too many.
    assertTrue(API.liSetDescr("\u00e9".repeat(32), li) < 0);
    assertEquals(0, API.liSetDescr("\u00e9".repeat(31), li));
  }

  // ---- run in child JVMs (a record needs a connection in the process) ----
  private static long childInfo() {
    TestSupport.connect();
    return TestSupport.newLayerInfo();
  }
  static void nullKeyword() { API.liSetConfKey(null, childInfo()); }
  static void nullDescription() { API.liSetDescr(null, childInfo()); }
  static void nullTable() { API.liSetSpaCol(null, "SHAPE", childInfo()); }
  static void nullColumn() { API.liSetSpaCol("T", null, childInfo()); }
  static void nullOutArray() { API.liGetID(null, childInfo()); }

  @Test
  public void aNullStringEndsTheProcessNamingIt() throws Exception {
    String[][] cases = {{"nullKeyword", "cv"}, {"nullDescription", "cv"}, {"nullTable", "ctable"},
                        {"nullColumn", "ccolumn"}, {"nullOutArray", "out"}};
    for (String[] c : cases)
      TestSupport.assertAssertionExit(TestSupport.runInChild(LayerInfoTest.class, c[0]), c[1]);
  }
}
