'use strict';

angular.module('myApp.services', [])
  .factory('API', ['$http', function ($http) {
    return {
      GetSettings: function () { return $http.get('/v1/settings'); },
      ResetHistory: function () { return $http.delete('/v1/history'); },
      GetHistory: function () { return $http.get('/v1/history'); },
      GetStatus: function () { return $http.get('/v1/status'); }
    };
  }]);
