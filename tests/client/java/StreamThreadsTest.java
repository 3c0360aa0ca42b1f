import static org.junit.Assert.assertEquals;

import com.tuvo.gvb.client.API;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.Test;

/** Two Java threads on one connection (its calls wait for each other): one inserts, one queries. */
public class StreamThreadsTest {
  static final int ROWS = 400;
  static final int SECONDS = 300;

  /** Inserts ids 1..ROWS one row per execute; the failures it met. */
  static List<String> insertRows(long conn, String table) {
    List<String> failures = new ArrayList<>();
    long stream = StreamTest.newStream(conn);
    try {
      int rc = API.streamInsertTable(table, new String[] {"ID", "REAL8"}, stream);
      for (int i = 1; i <= ROWS && rc == 0; ++i) {
        rc = API.streamSetInteger((short) 1, i, stream);
        if (rc == 0) rc = API.streamSetDouble((short) 2, i / 4.0, stream);
        if (rc == 0) rc = API.streamExecute(stream);
        if (rc != 0) failures.add("insert " + i + ": " + rc);
      }
      if (rc == 0 && (rc = API.streamClose(false, stream)) != 0) failures.add("close: " + rc);
    } finally {
      API.streamFin(stream);
    }
    return failures;
  }

  /** Reads the three rows of the numbers table until told to stop; the failures it met. */
  static List<String> queryUntil(long conn, AtomicBoolean stop, int[] queries) {
    List<String> failures = new ArrayList<>();
    long stream = StreamTest.newStream(conn);
    try {
      double[] value = {0};
      while (!stop.get() || queries[0] == 0) {
        int rc = StreamTest.query(stream, TestSupport.numbersTable(), null, "VAL");
        double sum = 0;
        int rows = 0;
        while (rc == 0 && (rc = API.streamFetch(stream)) == 0) {
          rc = API.streamGetDouble((short) 1, value, stream);
          sum += value[0];
          ++rows;
        }
        if (rc != 1000 || rows != 3 || sum != 9.0) failures.add("query: " + rc + ", " + rows + " rows, sum " + sum);
        API.streamClose(true, stream);
        ++queries[0];
      }
    } finally {
      API.streamFin(stream);
    }
    return failures;
  }

  @Test
  public void twoThreadsOnOneConnectionInsertAndQueryWithoutLosingARow() throws Exception {
    long conn = TestSupport.connect();
    ExecutorService pool = Executors.newFixedThreadPool(2);
    try {
      String table = StreamTest.makeTypesTable(conn);
      AtomicBoolean stop = new AtomicBoolean();
      int[] queries = {0};
      Future<List<String>> reader = pool.submit(() -> queryUntil(conn, stop, queries));
      Future<List<String>> writer = pool.submit(() -> {
        try {
          return insertRows(conn, table);
        } finally {
          stop.set(true);
        }
      });
      assertEquals(List.of(), writer.get(SECONDS, TimeUnit.SECONDS));
      assertEquals(List.of(), reader.get(SECONDS, TimeUnit.SECONDS));

      long stream = StreamTest.newStream(conn);
      try {
        assertEquals(0, StreamTest.query(stream, table, null, "ID"));
        TreeSet<Integer> ids = new TreeSet<>();
        int[] id = {0};
        int rc;
        while ((rc = API.streamFetch(stream)) == 0) {
          assertEquals(0, API.streamGetInteger((short) 1, id, stream));
          ids.add(id[0]);
        }
        assertEquals(1000, rc);
        assertEquals(ROWS, ids.size());
        assertEquals(1, (int) ids.first());
        assertEquals(ROWS, (int) ids.last());
      } finally {
        API.streamFin(stream);
      }
    } finally {
      pool.shutdownNow();
      pool.awaitTermination(SECONDS, TimeUnit.SECONDS);
      API.connectionFin(conn);
    }
  }
}
