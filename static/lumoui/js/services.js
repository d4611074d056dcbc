'use strict';

angular.module('myApp.services', [])
  .factory('API', ['$http', function ($http) {
    return {
      GetSettings: function () { return $http.get('/v1/settings'); },
      ResetHistory: function () { return $http.delete('/v1/history'); },
      GetHistory: function () { return $http.get('/v1/history'); },
      GetStatus: function () { return $http.get('/v1/status'); },
      GetMetrics: function () { return $http.get('/v1/metrics'); },
      // Replay sends the entry's request again with the changes; the answer is the new entry.
      // The marker header (and the JSON type) are what the inspector asks of its own pages.
      Replay: function (id, changes) {
        return $http.post('/v1/history/' + encodeURIComponent(id) + '/replay', changes || {},
          {headers: {'Content-Type': 'application/json', 'X-Lumo-Inspector': '1'}});
      },
      // which: "request" or "response"; the answer's data is an ArrayBuffer of the recorded bytes.
      GetBody: function (id, which) {
        return $http.get('/v1/history/' + encodeURIComponent(id) + '/' + which + '/body', {responseType: 'arraybuffer'});
      }
    };
  }]);
